/*
 * Keeps one process-wide table of named loggers that all write into a single fan-out sink, with
 * the console sink as its first member. get_logger creates a logger on first request at the
 * current shared level and returns the same object afterwards. set_level changes the stored level
 * and every existing logger, so loggers made before and after the change agree. Sinks are added to
 * or removed from the fan-out and so reach every logger at once.
 */
#include "vorn_core/logging.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vorn_core {
namespace {

// Maps the library's levels onto spdlog's; a value outside the enumeration falls back to info.
spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
    case LogLevel::CRITICAL:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// The process-wide registry. Kept alive for the whole program (never destroyed), so
// loggers held in static objects stay usable during shutdown.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  bool console_enabled = true;
  LogLevel level = LogLevel::INFO;

  Registry() {
    // Console lines read as date and time with milliseconds, the logger name in brackets, then the
    // coloured level and the message.
    console->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %^%l%$: %v");
    fan_out->add_sink(console);
  }
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  return "INFO";
}

Logger::Logger(std::shared_ptr<spdlog::logger> backend) : backend_(std::move(backend)) {}

const std::string& Logger::name() const { return backend_->name(); }

bool Logger::is_enabled_for(LogLevel level) const { return backend_->should_log(to_spdlog(level)); }

void Logger::log(LogLevel level, std::string_view message) const {
  backend_->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

std::shared_ptr<Logger> LoggerManager::get_logger(std::string_view name) const {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  if (auto found = shared.loggers.find(name); found != shared.loggers.end()) return found->second;
  // Every logger shares the one fan-out sink, so a sink added later reaches loggers created
  // earlier.
  auto backend = std::make_shared<spdlog::logger>(std::string(name), shared.fan_out);
  backend->set_level(to_spdlog(shared.level));
  auto logger = std::make_shared<Logger>(std::move(backend));
  shared.loggers.emplace(std::string(name), logger);
  return logger;
}

void LoggerManager::set_level(LogLevel level) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.level = level;
  for (auto& [name, logger] : shared.loggers) logger->backend().set_level(to_spdlog(level));
}

LogLevel LoggerManager::level() {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  return shared.level;
}

// These do not take the registry mutex; the fan-out is spdlog's multi-threaded sink, which guards
// its own sink list.
void LoggerManager::add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().fan_out->add_sink(std::move(sink)); }

void LoggerManager::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().fan_out->remove_sink(sink);
}

void LoggerManager::set_console_output(bool enabled) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  // Returning on an unchanged setting keeps the console sink from being added to the fan-out
  // twice, which would print each line twice.
  if (enabled == shared.console_enabled) return;
  shared.console_enabled = enabled;
  if (enabled) {
    shared.fan_out->add_sink(shared.console);
  } else {
    shared.fan_out->remove_sink(shared.console);
  }
}

}  // namespace vorn_core
