// The host's shortest round-trip text of a double, shared by repr and the JSON writer.
#pragma once

#include <string>

namespace pystyle::detail {

// Appends repr(value): 1.0, 0.1, 1e-05, 1e+16, inf, -inf, nan, -0.0.
void append_float_repr(std::string& out, double value);
inline std::string format_float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

}  // namespace pystyle::detail
