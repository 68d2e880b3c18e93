#pragma once
// Steps shared by the strict JSON readers of provider replies: one well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing past U+10FFFF) and one hex digit of a
// \u escape.
//
//   const char* next = utf8_sequence_end(p, end);   // nullptr: not well formed
//   int digit = hex_digit_value('b');                // 11; -1 for a non-digit

#include <cstddef>

namespace provider_clients {

// Where the UTF-8 sequence of two to four bytes that starts at `p` (a byte of 0x80 or more,
// `p` before `end`) ends, or nullptr when it is not well formed or runs past `end`.
[[gnu::always_inline]] inline const char* utf8_sequence_end(const char* p, const char* end) noexcept {
  const auto lead = static_cast<unsigned char>(*p);
  std::ptrdiff_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return nullptr;
  }
  if (end - p < length) return nullptr;
  for (std::ptrdiff_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) return nullptr;
  }
  return p + length;
}

[[gnu::always_inline]] inline int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace provider_clients
