#pragma once
// The one logger of the error tree ("vorn_rizurodez.exceptions.exceptions"), from the core
// layer's logger manager. Only the error tree logs, always at warning level: deprecated
// constructor forms, classes without a code and the verbose string default.

#include <string_view>

namespace vorn_rizurodez::exceptions {

inline constexpr std::string_view kModuleLoggerName = "vorn_rizurodez.exceptions.exceptions";

void module_warning(std::string_view message);

}  // namespace vorn_rizurodez::exceptions
