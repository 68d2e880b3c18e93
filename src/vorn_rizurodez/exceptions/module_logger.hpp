#pragma once
// The one logger of the error tree ("vorn_rizurodez.exceptions.exceptions"). Only the error
// tree logs, always at warning level: deprecated constructor forms, classes without a code
// and the verbose string default.

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace vorn_rizurodez::exceptions {

void module_warning(const std::string& message);

// The logger itself, for attaching a capturing sink in tests.
const std::shared_ptr<spdlog::logger>& module_warning_logger();

}  // namespace vorn_rizurodez::exceptions
