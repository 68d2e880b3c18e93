#include "vorn_rizurodez/exceptions/module_logger.hpp"

#include <spdlog/spdlog.h>

namespace vorn_rizurodez::exceptions {

const std::shared_ptr<spdlog::logger>& module_warning_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kName = "vorn_rizurodez.exceptions.exceptions";
    if (auto existing = spdlog::get(kName)) return existing;
    auto created = spdlog::default_logger()->clone(kName);
    spdlog::register_logger(created);
    return created;
  }();
  return logger;
}

void module_warning(const std::string& message) { module_warning_logger()->warn(message); }

}  // namespace vorn_rizurodez::exceptions
