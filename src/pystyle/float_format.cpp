/*
 * Formats a double as the host's repr does. std::to_chars in scientific form gives the shortest
 * digits that round-trip, and the code then places the decimal point itself: plain decimal when
 * the point falls between -3 and 16, otherwise exponent form.
 */
#include "pystyle/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pystyle::detail {

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Position of the decimal point relative to the first digit, as the host counts it.
  const int decimal_point = exponent + 1;
  if (negative) out += '-';
  // For 123.45 the digits are 12345, the exponent is 2 and the point is 3, giving "123.45". For
  // 1e16 the point is 17, so the exponent form "1e+16" is used.
  if (decimal_point > -4 && decimal_point <= 16) {
    // The point sits at or before the first digit: 0.0001 has point -3, giving "0." then three
    // zeros then "1".
    if (decimal_point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decimal_point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decimal_point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decimal_point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decimal_point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decimal_point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits, so -5 becomes "e-05".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

}  // namespace pystyle::detail
