/*
 * Sends warnings to the package logger, fetched once on the first call and reused afterwards.
 */
#include "vorn_rizurodez/exceptions/module_logger.hpp"

#include "vorn_core/logging.hpp"

namespace vorn_rizurodez::exceptions {

void module_warning(std::string_view message) {
  static const auto logger = vorn_core::LoggerManager().get_logger(kModuleLoggerName);
  logger->warning(message);
}

}  // namespace vorn_rizurodez::exceptions
