#pragma once
// Reads a file of tests/data/ (CTest passes its folder as VORN_TEST_DATA).
//
//   std::string reply = vorn_test::read_test_data("openai/responses/text.json");
//   std::string same  = vorn_test::openai_fixture("responses/text.json");

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vorn_test {

// The path of a file of tests/data/, for code that opens files itself.
inline std::string test_data_path(const std::string& relative_path) {
  const char* root = std::getenv("VORN_TEST_DATA");
  return std::string(root != nullptr ? root : "tests/data") + "/" + relative_path;
}

inline std::string read_test_data(const std::string& relative_path) {
  const std::string path = test_data_path(relative_path);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("missing test data " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The OpenAI replies and event streams of tests/data/openai/.
inline std::string openai_fixture(const std::string& name) { return read_test_data("openai/" + name); }

}  // namespace vorn_test
