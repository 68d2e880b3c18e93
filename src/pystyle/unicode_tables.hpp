// Character classes of the host and a small UTF-8 decoder shared by the text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pystyle::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CodePointRange not_printable_ranges[];
extern const std::size_t not_printable_ranges_size;
extern const CodePointRange space_ranges[];
extern const std::size_t space_ranges_size;

extern const char32_t decimal_zeros[];
extern const std::size_t decimal_zeros_size;

bool is_printable(char32_t cp);
// The value 0-9 of a decimal digit of any script, or -1.
int decimal_value(char32_t cp);
bool is_space(char32_t cp);

// Decodes one UTF-8 sequence at `text[pos]`. Returns the code point and advances `pos`;
// an invalid or truncated sequence yields kInvalidCodePoint and advances one byte.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace pystyle::detail
