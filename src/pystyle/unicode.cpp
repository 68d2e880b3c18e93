/*
 * Classifies code points and converts between code points and UTF-8. ASCII is answered directly,
 * while other code points are binary-searched in the sorted tables declared in the header: ranges
 * for non-printable and space characters, and the zero of each decimal digit run. decode_utf8
 * advances a position the caller holds, so calling it in a loop walks a whole string, and
 * append_utf8 writes the reverse encoding.
 */
#include <algorithm>

#include "pystyle/unicode_tables.hpp"

namespace pystyle::detail {
namespace {

// Tables must be sorted by `first` and must not overlap. upper_bound finds the first range
// starting above cp, so only the range before it can hold cp. E.g. with {[5,9],[20,30]} and cp 12,
// it lands on [20,30], steps back to [5,9], and 12 > 9 gives false.
bool in_ranges(const CodePointRange* ranges, std::size_t size, char32_t cp) {
  const CodePointRange* end = ranges + size;
  const CodePointRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t value, const CodePointRange& r) { return value < r.first; });
  if (it == ranges) return false;
  --it;
  return cp <= it->last;
}

}  // namespace

bool is_printable(char32_t cp) {
  // ASCII printable is space through tilde, so DEL and the C0 controls are excluded.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return !in_ranges(not_printable_ranges, not_printable_ranges_size, cp);
}

int decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  // The nearest zero at or below cp gives the value when cp lies within ten of it. E.g. with zeros
  // {100, 200}, cp 105 gives 5 and cp 110 gives -1.
  const char32_t* end = decimal_zeros + decimal_zeros_size;
  const char32_t* it = std::upper_bound(decimal_zeros, end, cp);
  if (it == decimal_zeros) return -1;
  --it;
  return cp - *it < 10 ? static_cast<int>(cp - *it) : -1;
}

bool is_space(char32_t cp) {
  // Tab through CR, the separators 0x1C-0x1F, and space.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return in_ranges(space_ranges, space_ranges_size, cp);
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  // The lead byte's bit pattern sets the length, the payload bits it carries, and the smallest
  // code point that length may encode, so overlong forms fail below.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kInvalidCodePoint;
  }
  // On any failure only one byte is consumed, so the caller resumes at the next byte.
  if (pos + length > text.size()) {
    ++pos;
    return kInvalidCodePoint;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kInvalidCodePoint;
    }
    // Each continuation adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF, and surrogate halves.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalidCodePoint;
  }
  pos += length;
  return cp;
}

// The byte count follows from cp's size, e.g. 0x20AC needs three bytes: E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace pystyle::detail
