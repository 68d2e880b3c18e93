#pragma once
// Named loggers shared by the whole process, on spdlog.
//
//   auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.schema.attachment");
//   logger->info("Attachment loaded");
//   logger->warning("Retrying in {} s", delay);     // fmt-style when arguments follow
//
// Every manager hands out the same logger for the same name. All loggers write through
// one shared fan-out: a console sink on standard error (on by default) plus whatever
// sinks were added (tests add a recording one, see tests/support/recording_log_sink.hpp).
// A SecretString formats as "**********", so a secret never reaches a log line.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/fwd.h>

#include "vorn_core/secret.hpp"

namespace vorn_core {

enum class LogLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view to_string(LogLevel level);

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> backend);

  const std::string& name() const;
  bool is_enabled_for(LogLevel level) const;
  void log(LogLevel level, std::string_view message) const;

  void debug(std::string_view message) const { log(LogLevel::DEBUG, message); }
  void info(std::string_view message) const { log(LogLevel::INFO, message); }
  void warning(std::string_view message) const { log(LogLevel::WARNING, message); }
  void error(std::string_view message) const { log(LogLevel::ERROR, message); }
  void critical(std::string_view message) const { log(LogLevel::CRITICAL, message); }

  template <class First, class... Rest>
  void debug(fmt::format_string<First, Rest...> format, First&& first, Rest&&... rest) const {
    log_formatted(LogLevel::DEBUG, format, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
  template <class First, class... Rest>
  void info(fmt::format_string<First, Rest...> format, First&& first, Rest&&... rest) const {
    log_formatted(LogLevel::INFO, format, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
  template <class First, class... Rest>
  void warning(fmt::format_string<First, Rest...> format, First&& first, Rest&&... rest) const {
    log_formatted(LogLevel::WARNING, format, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
  template <class First, class... Rest>
  void error(fmt::format_string<First, Rest...> format, First&& first, Rest&&... rest) const {
    log_formatted(LogLevel::ERROR, format, std::forward<First>(first), std::forward<Rest>(rest)...);
  }

  spdlog::logger& backend() const { return *backend_; }

 private:
  template <class... Args>
  void log_formatted(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (is_enabled_for(level)) log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<spdlog::logger> backend_;
};

class LoggerManager {
 public:
  LoggerManager() = default;

  // The logger of that name, made on first request. Thread-safe.
  std::shared_ptr<Logger> get_logger(std::string_view name) const;

  // The least level written, for every logger (default INFO).
  static void set_level(LogLevel level);
  static LogLevel level();
  // Adds or removes a sink that receives every logger's records.
  static void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
  static void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
  // Switches the standard-error output on or off.
  static void set_console_output(bool enabled);
};

}  // namespace vorn_core

template <>
struct fmt::formatter<vorn_core::SecretString> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vorn_core::SecretString&, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(vorn_core::SecretString::masked, context);
  }
};
