#pragma once
// The one logger of the error tree ("vorn_rizurodez.exceptions.exceptions"). Only the error
// tree logs: deprecated constructor forms, classes without a code and the verbose default.

#include <string>

namespace vorn_rizurodez::exceptions {

void module_warning(const std::string& message);

}  // namespace vorn_rizurodez::exceptions
