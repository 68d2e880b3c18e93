#pragma once
// Loads the expected outputs that tests/data/jinja/generate.py wrote with Jinja2.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "jinja/environment.hpp"

namespace jinja_test {

using Json = jinja::Json;

inline std::string data_path(const std::string& name) {
  const char* root = std::getenv("VORN_TEST_DATA");
  return std::string(root ? root : "../data") + "/jinja/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline Json load_json(const std::string& name) { return Json::parse(read_file(data_path(name))); }

// The clock the chat fixtures were rendered at (2025-03-14 09:26:53 UTC).
inline std::chrono::system_clock::time_point fixture_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1741944413));
}

// The outcome of a render as the fixtures write it: the text, or the error class and message.
struct Outcome {
  std::string output;
  std::string error;
  std::string message;
};

template <class F>
Outcome capture(F&& render) {
  Outcome o;
  try {
    o.output = render();
  } catch (const jinja::TemplateError& e) {
    o.error = e.class_name();
    o.message = e.what();
  }
  return o;
}

}  // namespace jinja_test
