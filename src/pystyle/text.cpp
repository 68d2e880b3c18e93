/*
 * Implements the host's string helpers over UTF-8, counting in code points. Most functions step
 * through the text with detail::decode_utf8, which moves a byte offset forward. boundaries turns
 * code-point indices into byte offsets for slice and for replace with an empty `old`. The strip
 * family shares strip_left and strip_right, which take a predicate for whitespace or for a given
 * character set. to_int and to_float first map digits of every script to ASCII, then strip, then
 * check the layout with take_digits before std::from_chars reads the value.
 */
#include "pystyle/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "pystyle/repr.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

// Byte offset where each code point starts, plus the end.
std::vector<std::size_t> boundaries(std::string_view text) {
  // The reserve is an upper bound, because every code point takes at least one byte.
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.push_back(pos);
    detail::decode_utf8(text, pos);
  }
  out.push_back(text.size());
  return out;
}

// The code point that ends just before `end` and where it starts.
char32_t decode_before(std::string_view text, std::size_t end, std::size_t& start) {
  // Needs end > 0. It steps back over at most three continuation bytes (10xxxxxx) to reach a lead
  // byte; for "é" (C3 A9) with end 2, start moves from 1 to 0 and the decode ends at 2, giving
  // U+00E9.
  start = end - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t pos = start;
  const char32_t cp = detail::decode_utf8(text, pos);
  if (pos != end) {  // not a well-formed sequence ending here: take the last byte alone
    start = end - 1;
    return detail::kInvalidCodePoint;
  }
  return cp;
}

template <class Predicate>
std::string_view strip_left(std::string_view text, Predicate is_stripped) {
  // Each decode goes into a copy `next`, so pos moves only past characters that are stripped.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_stripped(detail::decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

template <class Predicate>
std::string_view strip_right(std::string_view text, Predicate is_stripped) {
  std::size_t end = text.size();
  // Stepping backwards relies on decode_before; an invalid byte becomes kInvalidCodePoint, which
  // both predicates reject, so stripping stops there.
  while (end > 0) {
    std::size_t start;
    if (!is_stripped(decode_before(text, end, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

// Decodes `chars` once into a list of code points; each test is a linear search, and
// kInvalidCodePoint never counts as a member.
auto in_set(std::string_view chars) {
  std::vector<char32_t> set;
  std::size_t pos = 0;
  while (pos < chars.size()) set.push_back(detail::decode_utf8(chars, pos));
  return [set = std::move(set)](char32_t cp) {
    return cp != detail::kInvalidCodePoint && std::find(set.begin(), set.end(), cp) != set.end();
  };
}

// Invalid bytes count as non-space, so they stop stripping and splitting.
bool is_space_or_invalid(char32_t cp) { return cp != detail::kInvalidCodePoint && detail::is_space(cp); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, as the host's number literals allow.
bool take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  const std::size_t start = pos;
  while (pos < text.size()) {
    if (is_ascii_digit(text[pos])) {
      out += text[pos++];
    } else if (text[pos] == '_' && pos > start && pos + 1 < text.size() && is_ascii_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

// The host reads decimal digits of every script in numbers; map them to ASCII first.
std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = detail::decode_utf8(text, pos);
    // Only non-ASCII code points are looked up; a negative decimal_value keeps the original bytes.
    const int digit = cp >= 0x80 && cp != detail::kInvalidCodePoint ? detail::decimal_value(cp) : -1;
    if (digit >= 0) {
      out += static_cast<char>('0' + digit);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only `a` is lowered, so `b` must already be lowercase: "INF" against "inf" is true.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

}  // namespace

bool is_space_code_point(char32_t cp) { return detail::is_space(cp); }

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }
std::string_view lstrip(std::string_view text) { return strip_left(text, is_space_or_invalid); }
std::string_view rstrip(std::string_view text) { return strip_right(text, is_space_or_invalid); }
std::string_view strip(std::string_view text, std::string_view chars) { return rstrip(lstrip(text, chars), chars); }
std::string_view lstrip(std::string_view text, std::string_view chars) { return strip_left(text, in_set(chars)); }
std::string_view rstrip(std::string_view text, std::string_view chars) { return strip_right(text, in_set(chars)); }

// lstrip leaves nothing only when every character is whitespace; an empty text gives false.
bool isspace(std::string_view text) { return !text.empty() && lstrip(text).empty(); }

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  // Counts bytes that are not continuation bytes: "héllo" has 6 bytes and 5 counts.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string slice(std::string_view text, std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                  std::int64_t step) {
  if (step == 0) throw std::invalid_argument("slice step cannot be zero");
  // `at` holds n + 1 offsets, so code point i covers bytes at[i] to at[i + 1].
  const std::vector<std::size_t> at = boundaries(text);
  const auto n = static_cast<std::int64_t>(at.size() - 1);
  // The host's slice.indices().
  const auto clamp = [&](std::optional<std::int64_t> index, std::int64_t if_absent) {
    // Clamping works like the host's indices: with n = 5, start -3 becomes 2, -9 becomes 0 (or -1
    // for a negative step), and 9 becomes 5 (or 4 for a negative step).
    if (!index) return if_absent;
    std::int64_t i = *index;
    if (i < 0) {
      i += n;
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= n) {
      i = step < 0 ? n - 1 : n;
    }
    return i;
  };
  // Missing bounds run from 0 to n forwards, or from n - 1 down to -1 backwards.
  const std::int64_t first = clamp(start, step < 0 ? n - 1 : 0);
  const std::int64_t last = clamp(stop, step < 0 ? -1 : n);
  std::string out;
  if (step == 1) {
    // A plain forward slice is one contiguous copy; an empty or reversed range gives "".
    if (first < last) out.assign(text.substr(at[first], at[last] - at[first]));
    return out;
  }
  // Other steps copy whole code points: "héllo" with step 2 takes indices 0, 2 and 4, giving
  // "hlo", and step -1 reverses code points so é stays intact.
  for (std::int64_t i = first; step > 0 ? i < last : i > last; i += step) {
    out.append(text.substr(at[i], at[i + 1] - at[i]));
  }
  return out;
}

// UTF-8 bytes of non-ASCII characters are all 0x80 or above, so they never fall into a-z and stay
// untouched.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A negative maxsplit means no limit. Once the limit is reached the rest is kept as it is,
// trailing whitespace included: split("a b  ", 1) gives {"a", "b  "}. Empty or all-whitespace text
// gives an empty vector.
std::vector<std::string> split(std::string_view text, std::int64_t maxsplit) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < text.size()) {
      std::size_t next = pos;
      if (!is_space_or_invalid(detail::decode_utf8(text, next))) break;
      pos = next;
    }
  };
  skip_space();
  while (pos < text.size()) {
    if (maxsplit >= 0 && static_cast<std::int64_t>(out.size()) == maxsplit) {
      out.emplace_back(text.substr(pos));
      break;
    }
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t next = end;
      if (is_space_or_invalid(detail::decode_utf8(text, next))) break;
      end = next;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
    skip_space();
  }
  return out;
}

// The result always has at least one element: "" gives {""}, and "a,b,,c" with maxsplit 2 gives
// {"a", "b", ",c"}.
std::vector<std::string> split(std::string_view text, std::string_view sep, std::int64_t maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (maxsplit < 0 || static_cast<std::int64_t>(out.size()) < maxsplit) {
    const std::size_t found = text.find(sep, pos);
    if (found == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, found - pos));
    pos = found + sep.size();
  }
  out.emplace_back(text.substr(pos));
  return out;
}

// "a\r\nb" gives {"a", "b"}, or {"a\r\n", "b"} with keepends. A break at the very end adds no
// empty line, and empty text gives an empty vector.
std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string> out;
  std::size_t line_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = detail::decode_utf8(text, pos);
    // The host's line boundaries.
    const bool is_break = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
                          cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!is_break) continue;
    // \r\n is one break, so the \n byte is consumed along with the \r.
    if (cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    out.emplace_back(text.substr(line_start, (keepends ? pos : start) - line_start));
    line_start = pos;
  }
  if (line_start < text.size()) out.emplace_back(text.substr(line_start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  std::size_t size = 0;
  // The reserve counts one separator per part, one more than is written.
  for (const auto& part : parts) size += part.size() + sep.size();
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace(std::string_view text, std::string_view old, std::string_view replacement, std::int64_t count) {
  std::string out;
  std::int64_t done = 0;
  // Puts the replacement before each code point and once at the end, up to count: replace("ab",
  // "", "-") gives "-a-b-", and with count 2 gives "-a-b".
  if (old.empty()) {
    const std::vector<std::size_t> at = boundaries(text);
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
      if (count < 0 || done < count) {
        out += replacement;
        ++done;
      }
      out.append(text.substr(at[i], at[i + 1] - at[i]));
    }
    if (count < 0 || done < count) out += replacement;
    return out;
  }
  std::size_t pos = 0;
  // A negative count means no limit; 0 returns an unchanged copy.
  while (count < 0 || done < count) {
    const std::size_t found = text.find(old, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out += replacement;
    pos = found + old.size();
    ++done;
  }
  out.append(text.substr(pos));
  return out;
}

std::int64_t to_int(std::string_view text) {
  const auto invalid = [&] {
    return std::invalid_argument("invalid literal for int() with base 10: " + repr(text));
  };
  // Digits are normalised before whitespace is stripped, and the error message quotes the original
  // text. Only '-' is kept for from_chars, so "+" alone or "" fails take_digits and throws.
  const std::string normalised = ascii_digits(text);
  const std::string_view body = strip(normalised);
  std::size_t pos = 0;
  std::string digits;
  if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
    if (body[pos] == '-') digits += '-';
    ++pos;
  }
  if (!take_digits(body, pos, digits) || pos != body.size()) throw invalid();
  std::int64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Other from_chars errors cannot occur here, because the layout was already checked.
  if (result.ec == std::errc::result_out_of_range) {
    throw std::out_of_range("integer out of range: " + std::string(body));
  }
  return value;
}

double to_float(std::string_view text) {
  const auto invalid = [&] { return std::invalid_argument("could not convert string to float: " + repr(text)); };
  const std::string normalised = ascii_digits(text);
  const std::string_view body = strip(normalised);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
    negative = body[pos] == '-';
    ++pos;
  }
  const std::string_view rest = body.substr(pos);
  // Infinity and nan are matched case-insensitively after the sign, so "-nan" returns a negative
  // NaN.
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  std::string number;
  const bool has_int = take_digits(body, pos, number);
  bool has_fraction = false;
  if (pos < body.size() && body[pos] == '.') {
    number += '.';
    ++pos;
    has_fraction = take_digits(body, pos, number);
  }
  // Either side of the point may be empty, so ".5" and "5." are accepted, while "." alone and an
  // exponent without digits throw.
  if (!has_int && !has_fraction) throw invalid();
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    number += 'e';
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) number += body[pos++];
    if (!take_digits(body, pos, number)) throw invalid();
  }
  if (pos != body.size()) throw invalid();
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // On overflow, a negative exponent gives 0.0 and any other exponent gives infinity: "1e400"
  // gives inf and "1e-400" gives 0.0. The sign is applied afterwards; number[e + 1] exists because
  // exponent digits are required.
  if (result.ec == std::errc::result_out_of_range) {
    const std::size_t e = number.find('e');
    const bool tiny = e != std::string::npos && number[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in the host
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  // Reached only for a type value not listed in the switch.
  return false;
}

}  // namespace pystyle
