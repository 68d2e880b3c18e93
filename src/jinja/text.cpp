/*
 * Converts between UTF-8 text and code points, and builds host-style text operations on top: case
 * mapping, whitespace and class tests, strip, search, the repr of floats, integers and strings,
 * and the quoted strings of the JSON writer. Most string operations first try a byte-wise ASCII
 * path. Otherwise they decode to UTF-32 with next_code_point, work one code point at a time, and
 * encode again with append_utf8. All non-ASCII case mapping and class tests share one locale, made
 * on first use. The repr and JSON writers copy runs of plain printable ASCII in bulk through
 * plain_run and escape the other characters one at a time.
 */
#include "jinja/text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "jinja/bigint.hpp"
#include "jinja/budget.hpp"
#include "jinja/error.hpp"

namespace jinja::text {
namespace {

// Unicode case mapping and classes come from the C library's UTF-8 locale.
locale_t unicode_locale() {
  // Made once, on the first call, by a static initializer. If the UTF-8 locale cannot be made, the
  // plain C locale is used instead.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

// Picks the one- to four-byte form by range. For example, U+00E9 is below 0x800, so it gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Every value at or above 0x10000 takes the
// four-byte form.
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

namespace {

// The code point at `i`, moving `i` past it; a malformed byte reads as U+FFFD, and a
// truncated sequence at the end consumes the rest.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  char32_t cp;
  std::size_t n;
  // The lead byte sets the length of the sequence: 110xxxxx means 2 bytes, 1110xxxx means 3 and
  // 11110xxx means 4. Its low bits start the value.
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c >> 5) == 0x6) {
    cp = c & 0x1F;
    n = 2;
  } else if ((c >> 4) == 0xE) {
    cp = c & 0x0F;
    n = 3;
  } else if ((c >> 3) == 0x1E) {
    cp = c & 0x07;
    n = 4;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence that runs past the end yields one replacement character and ends the scan, so the
  // caller's loop always stops.
  if (i + n > s.size()) {
    i = s.size();
    return 0xFFFD;
  }
  // Each following byte adds its low six bits. For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Length of the run at `i` of printable ASCII that needs no escape: copied as it is.
template <class NeedsEscape>
std::size_t plain_run(std::string_view s, std::size_t i, NeedsEscape needs_escape) {
  // Stops at control bytes, at DEL, at every byte of a multibyte sequence and wherever the
  // predicate asks. A nonzero result is therefore whole ASCII characters the caller may append
  // unchanged, and 0 means the caller must handle s[i] itself.
  std::size_t j = i;
  while (j < s.size()) {
    auto c = static_cast<unsigned char>(s[j]);
    if (c < 0x20 || c >= 0x7F || needs_escape(static_cast<char>(c))) break;
    ++j;
  }
  return j - i;
}

}  // namespace

std::u32string decode(std::string_view s) {
  // Charges the worst-case size, one char32_t per input byte, before allocating. The result may be
  // shorter, since a multibyte sequence yields one element.
  budget::check(budget::times(s.size(), sizeof(char32_t)));
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  // One byte per code point: exact for ASCII, a lower bound otherwise.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Counts the bytes that are not continuation bytes (10xxxxxx). For well-formed text this is the
// number of code points; for example, "é!" is three bytes and counts 2.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The whitespace used by strip: ASCII whitespace, 0x1C to 0x1F, 0x85, NBSP and the Unicode spaces.
// The default branch covers U+2000 to U+200A as a range.
bool is_space(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t to_upper(char32_t c) {
  // ASCII is mapped by arithmetic without the locale: 'a' (97) becomes 'A' (65).
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode_locale()));
}
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_locale()));
}
bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return iswdigit_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}
// A character counts as uppercase when lowering changes it, so a character with no case mapping
// counts as neither upper nor lower.
bool is_cased_upper(char32_t c) { return to_lower(c) != c; }
bool is_cased_lower(char32_t c) { return to_upper(c) != c; }

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
  }
  // Capitals made of more than one letter are written out here, because to_upper returns a single
  // code point. For example, U+00DF becomes "SS", so the result can be longer than the input.
  for (char32_t c : decode(s)) {
    // Letters whose capital is more than one letter.
    switch (c) {
      case 0xDF: out += "SS"; continue;
      case 0xFB00: out += "FF"; continue;
      case 0xFB01: out += "FI"; continue;
      case 0xFB02: out += "FL"; continue;
      case 0xFB03: out += "FFI"; continue;
      case 0xFB04: out += "FFL"; continue;
      case 0xFB05:
      case 0xFB06: out += "ST"; continue;
      case 0x149: out += "\xCA\xBCN"; continue;
      default: append_utf8(out, to_upper(c));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  for (char32_t c : decode(s)) append_utf8(out, to_lower(c));
  return out;
}

std::string strip(std::string_view s, bool left, bool right, const std::string* chars) {
  // With no character set and ASCII-only text, whitespace is trimmed byte by byte. Otherwise the
  // text is decoded, so that multibyte characters in `chars`, and Unicode spaces, match whole.
  if (chars == nullptr && is_ascii(s)) {
    std::size_t b = 0, e = s.size();
    auto sp = [](char c) { return is_space(static_cast<unsigned char>(c)); };
    if (left)
      while (b < e && sp(s[b])) ++b;
    if (right)
      while (e > b && sp(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  std::u32string u = decode(s);
  // A non-null but empty `chars` gives an empty set, which strips nothing. Only nullptr selects
  // whitespace.
  std::u32string set = chars ? decode(*chars) : std::u32string();
  auto strip_it = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : is_space(c); };
  std::size_t b = 0, e = u.size();
  if (left)
    while (b < e && strip_it(u[b])) ++b;
  // The right scan stops at b, so text that is all strippable ends empty and the two scans never
  // cross.
  if (right)
    while (e > b && strip_it(u[e - 1])) --e;
  return encode(std::u32string_view(u).substr(b, e - b));
}

std::string float_repr(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  // Shortest round-trip digits, then the host's layout: fixed for 1e-4 <= |f| < 1e16.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exponent = std::stoi(sci.substr(epos + 1));
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  // Traces: 123.0 has 3 digits, no more than exponent+1 = 3, so it gives "123" + ".0". 1.5 ("15",
  // exponent 0) gives "1.5". 0.001 ("1", exponent -3) gives "0." + "00" + "1".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits + std::string(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
             digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  // Outside that range one digit leads and the exponent has at least two digits. For example, 1e16
  // gives "1e+16" and 1.5e-05 gives "1.5e-05".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[32];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return out + exp_buf;
}

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from) {
  // `from` past the end gives npos even for an empty needle. `from` equal to the size still
  // matches an empty needle there.
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // A short needle costs little whatever the text; a long one goes to the C library's
  // two-way search, which stays linear.
  if (needle.size() < 32) return haystack.find(needle, from);
  // memmem returns a pointer into the searched range. The position is measured back from the start
  // of the whole haystack, so `from` stays counted.
  const void* at = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data());
}

std::string integer_repr(const BigInt& i) {
  // About 0.30103 decimal digits a bit: refuse before converting what cannot be shown.
  constexpr std::size_t kMaxDigits = 4300;
  // The bit test rejects cheaply: past 4300*10/3+10 = 14343 bits, a number has more than 4300
  // digits. Below that bound, the decimal text is built and its digits are counted without the
  // sign.
  if (i.bit_length() > kMaxDigits * 10 / 3 + 10 ||
      i.to_string(10).size() - (i.is_negative() ? 1 : 0) > kMaxDigits)
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion; use "
                     "sys.set_int_max_str_digits() to increase the limit");
  return i.to_string(10);
}

std::string string_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes are used unless the text holds a single quote and no double quote. For example,
  // it's gives "it's" unescaped. A text holding both kinds keeps single quotes and escapes them.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t run = plain_run(s, i, [&](char c) { return c == quote || c == '\\'; })) {
      out.append(s, i, run);
      i += run;
      continue;
    }
    // Reached for whatever plain_run stopped at: the chosen quote, a backslash, a control byte,
    // DEL, or the lead byte of a multibyte character.
    char32_t c = next_code_point(s, i);
    char buf[16];
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if ((c >= 0x2028 && c <= 0x202F && c != 0x202F) || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) ||
               (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0x3000 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x205F || c == 0x202F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += quote;
  return out;
}

void json_string(std::string& out, std::string_view s, const JsonStyle& style) {
  out += '"';
  auto escape_unit = [&](unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  auto needs_escape = [&](char c) {
    return c == '"' || c == '\\' || (style.html_safe && (c == '<' || c == '>' || c == '&' || c == '\''));
  };
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t run = plain_run(s, i, needs_escape)) {
      out.append(s, i, run);
      i += run;
      continue;
    }
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (style.html_safe && (c == '<' || c == '>' || c == '&' || c == '\'')) {
      escape_unit(static_cast<unsigned>(c));
    } else if (c < 0x20) {
      escape_unit(static_cast<unsigned>(c));
    } else if (c >= 0x80 && style.ensure_ascii) {
      // Code points past U+FFFF become a UTF-16 surrogate pair. For U+1F600: v = 0xF600, high =
      // 0xD800+0x3D = 0xD83D, low = 0xDC00+0x200 = 0xDE00.
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        escape_unit(0xD800 + static_cast<unsigned>(v >> 10));
        escape_unit(0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        escape_unit(static_cast<unsigned>(c));
      }
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

}  // namespace jinja::text
