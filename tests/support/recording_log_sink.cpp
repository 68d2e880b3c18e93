/*
 * Captures spdlog output in memory for test assertions. LogCapture installs a private Sink with
 * the library's LoggerManager for its lifetime. The query methods each read a copy of the sink's
 * records, taken under the sink's mutex.
 */
#include "support/recording_log_sink.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace vorn_test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    // base_sink holds this same mutex around sink_it_, so the copy never sees a half-appended
    // record.
    std::lock_guard lock(this->mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(this->mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    records_.push_back({to_level(message.level), std::string(message.logger_name.data(), message.logger_name.size()),
                        std::string(message.payload.data(), message.payload.size())});
  }
  void flush_() override {}

 private:
  // trace and debug both become DEBUG; critical and any other level become CRITICAL.
  static vorn_core::LogLevel to_level(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return vorn_core::LogLevel::DEBUG;
      case spdlog::level::info:
        return vorn_core::LogLevel::INFO;
      case spdlog::level::warn:
        return vorn_core::LogLevel::WARNING;
      case spdlog::level::err:
        return vorn_core::LogLevel::ERROR;
      default:
        return vorn_core::LogLevel::CRITICAL;
    }
  }

  std::vector<LogRecord> records_;
};

LogCapture::LogCapture(vorn_core::LogLevel level)
    : sink_(std::make_shared<Sink>()), previous_level_(vorn_core::LoggerManager::level()) {
  vorn_core::LoggerManager::set_level(level);
  vorn_core::LoggerManager::set_console_output(false);
  vorn_core::LoggerManager::add_sink(sink_);
}

LogCapture::~LogCapture() {
  vorn_core::LoggerManager::remove_sink(sink_);
  // Console output is turned back on rather than restored to its earlier state.
  vorn_core::LoggerManager::set_console_output(true);
  vorn_core::LoggerManager::set_level(previous_level_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(vorn_core::LogLevel level, std::string_view logger) const {
  std::vector<std::string> found;
  for (auto& record : sink_->snapshot()) {
    // An empty logger name matches every logger. Messages are moved out of the snapshot copy, not
    // out of the sink.
    if (record.level == level && (logger.empty() || record.logger == logger)) found.push_back(std::move(record.message));
  }
  return found;
}

bool LogCapture::contains(vorn_core::LogLevel level, std::string_view text) const {
  for (const auto& record : sink_->snapshot()) {
    // A substring match, unlike the exact comparison callers make on messages().
    if (record.level == level && record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace vorn_test
