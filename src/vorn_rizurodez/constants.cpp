/*
 * Compiles the template placeholder pattern once, on first use, for every caller.
 */
#include "vorn_rizurodez/constants.hpp"

#include "pystyle/regex.hpp"

namespace vorn_rizurodez::detail {

const pystyle::Regex& key_extractor_regex() {
  static const pystyle::Regex regex(KEY_EXTRACTOR_PATTERN);
  return regex;
}

}  // namespace vorn_rizurodez::detail
