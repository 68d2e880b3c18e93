// Internal: turns the text of a JSON number into a Json number (shared by both readers).
#pragma once

#include <string_view>

#include "pystyle/json.hpp"

namespace pystyle::detail {

// `number` is already known to be a JSON number; `is_float` when it has a fraction or exponent.
// Integers take int64, then uint64, then the nearest double.
Json parse_number_text(std::string_view number, bool is_float);

}  // namespace pystyle::detail
