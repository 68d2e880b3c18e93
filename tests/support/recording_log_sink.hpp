#pragma once
// Captures what the library logs, for assertions.
//
//   vorn_test::LogCapture logs;                          // attached until it goes away
//   do_something();
//   EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "deprecated"));
//   for (const auto& record : logs.records()) { record.level; record.logger; record.message; }
//
// While attached it lowers the logging level to the one given (default DEBUG) and turns
// the console output off; both are restored on detach.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/logging.hpp"

namespace vorn_test {

struct LogRecord {
  vorn_core::LogLevel level;
  std::string logger;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(vorn_core::LogLevel level = vorn_core::LogLevel::DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages of one level (and of one logger, when named).
  std::vector<std::string> messages(vorn_core::LogLevel level, std::string_view logger = {}) const;
  // True when some record of that level holds the text.
  bool contains(vorn_core::LogLevel level, std::string_view text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  vorn_core::LogLevel previous_level_;
};

}  // namespace vorn_test
