// Reads the expected values that tests/data/pystyle/generate.py wrote from the host.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace pystyle_test {

// The root comes from VORN_TEST_DATA, else "../data" relative to the working directory. A file
// that cannot be opened throws runtime_error naming the full path. Parsing into ordered_json keeps
// the file's key order.
inline nlohmann::ordered_json load_fixture(const std::string& name) {
  const char* root = std::getenv("VORN_TEST_DATA");
  const std::string path = std::string(root ? root : "../data") + "/pystyle/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return nlohmann::ordered_json::parse(buffer.str());
}

}  // namespace pystyle_test
