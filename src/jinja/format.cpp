/*
 * Formats values the way the host's `format()`, `str.format`, `str.format_map` and `%` operator
 * do, with the host's error messages. A number is first broken into a NumberText of sign, prefix,
 * digits and rest, so that grouping separators and zero padding can go between the sign and the
 * digits; lay_out and pad then join and pad the pieces. parse_field_format reads a format spec
 * into a FieldFormat, and format_value picks format_integer, format_float or format_text by the
 * value's type. Formatter splits a format string into fields, reads each field's value through the
 * Runtime's sandboxed lookups and formats nested specs recursively. percent_format reads
 * printf-style conversions one at a time and hands each to convert_one. Every size a template
 * chooses is checked with budget::check before the text is built.
 */
#include "jinja/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "jinja/bigint.hpp"
#include "jinja/budget.hpp"
#include "jinja/environment.hpp"
#include "jinja/error.hpp"
#include "jinja/ops.hpp"
#include "jinja/text.hpp"

namespace jinja::format {
namespace {

// ---- numbers in pieces, so that padding and grouping can go between them ----

struct NumberText {
  std::string sign;    // "", "-", "+" or " "
  std::string prefix;  // "0x", "0o", "0b" (or their upper-case forms)
  std::string digits;  // the integer digits, grouped last
  // Everything after the leading digits; for a 'c' conversion or a printf string it holds the
  // whole converted text and the other pieces stay empty.
  std::string rest;    // fraction, exponent, "%" or the text of inf and nan
};

// One separator per full group before the first digit: 7 digits every 3 gives 7 + 6 / 3 = 9
// characters, as in "1,234,567"; no digits gives 0, not an underflowed count.
std::size_t grouped_length(std::size_t digits, std::size_t every) { return digits == 0 ? 0 : digits + (digits - 1) / every; }

std::string group(const std::string& digits, char separator, std::size_t every) {
  // A separator of 0 means no grouping was asked for.
  if (separator == 0) return digits;
  std::string out;
  out.reserve(grouped_length(digits.size(), every));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before digit i when the count of digits left from i on is a multiple of
    // `every`: for "1234567" that is at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567".
    if (i > 0 && (digits.size() - i) % every == 0) out += separator;
    out += digits[i];
  }
  return out;
}

// Digits of a magnitude in `base`, lower case.
std::string integer_digits(const Value& v, int base) {
  // The magnitude only; the sign is added separately from integer_is_negative.
  if (v.is_bigint()) {
    std::string text = v.as_bigint().abs().to_string(base);
    return text;
  }
  std::int64_t i = v.as_int();
  // Negating in unsigned arithmetic keeps INT64_MIN defined: 0 - 2^63 wraps to 2^63, its
  // magnitude.
  std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  // 64 binary digits of the largest magnitude fit with room to spare.
  char buf[80];
  auto end = std::to_chars(buf, buf + sizeof buf, magnitude, base).ptr;
  return std::string(buf, end);
}

bool integer_is_negative(const Value& v) { return v.is_bigint() ? v.as_bigint().is_negative() : v.as_int() < 0; }

// The C library's rendering of a float magnitude (the host's own digits: both round exactly).
std::string c_float(char conversion, int precision, bool alternate, double magnitude) {
  // Builds a pattern such as "%#.*e"; the precision is passed as the '*' argument, so it never
  // goes into the pattern text.
  std::string pattern = "%";
  if (alternate) pattern += '#';
  pattern += ".*";
  pattern += conversion;
  // A first call with no buffer only measures the length of the result.
  int size = std::snprintf(nullptr, 0, pattern.c_str(), precision, magnitude);
  std::string out(static_cast<std::size_t>(size), '\0');
  // The size + 1 lets snprintf write its terminating NUL into the string's own terminator slot.
  std::snprintf(out.data(), out.size() + 1, pattern.c_str(), precision, magnitude);
  return out;
}

// Takes the leading run of ASCII digits as the part to group: "1234.5e+10" gives digits "1234" and
// rest ".5e+10"; "inf" gives no digits and rest "inf", which lay_out relies on to skip zero
// grouping.
void split_integer_digits(NumberText& number, const std::string& text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  number.digits = text.substr(0, end);
  number.rest = text.substr(end);
}

// A negative value always shows "-"; otherwise the spec's '+' or ' ' decides, and '-' or no sign
// gives nothing.
std::string sign_of(bool negative, char sign) {
  if (negative) return "-";
  if (sign == '+') return "+";
  if (sign == ' ') return " ";
  return "";
}

// ---- the format mini-language ----

struct FieldFormat {
  std::string fill = " ";  // one character, UTF-8
  bool fill_given = false;
  // Left at 0 when the spec gives none, so each caller applies its own default ('>' for numbers,
  // '<' for text).
  char align = 0;  // 0: the type's default
  char sign = 0;
  bool no_negative_zero = false;
  bool alternate = false;
  std::size_t width = 0;
  char grouping = 0;
  std::optional<std::size_t> precision;
  // 0 when the spec has no type character.
  char32_t type = 0;
};

// Raised when a width or precision goes past INT64_MAX.
[[noreturn]] void too_many_digits() { throw ValueError("Too many decimal digits in format string"); }

bool is_align(char32_t c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

std::string type_char(char32_t type) {
  std::string out;
  text::append_utf8(out, type);
  return out;
}

// Reads [[fill]align][sign][z][#][0][width][grouping][.precision][type] in that order. The spec is
// decoded to code points so a fill may be any one character, even one of several UTF-8 bytes; a
// fill is recognised only when the second character is an alignment. For example "08.2f" on a
// float gives fill "0", align '=', width 8, precision 2 and type 'f'.
FieldFormat parse_field_format(std::string_view format_text, const std::string& value_type, char default_align) {
  std::u32string s = text::decode(format_text);
  FieldFormat fmt;
  std::size_t pos = 0;
  bool align_given = false;
  if (s.size() >= 2 && is_align(s[1])) {
    fmt.fill = type_char(s[0]);
    fmt.fill_given = true;
    fmt.align = static_cast<char>(s[1]);
    align_given = true;
    pos = 2;
  } else if (!s.empty() && is_align(s[0])) {
    fmt.align = static_cast<char>(s[0]);
    align_given = true;
    pos = 1;
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) fmt.sign = static_cast<char>(s[pos++]);
  if (pos < s.size() && s[pos] == 'z') {
    fmt.no_negative_zero = true;
    ++pos;
  }
  if (pos < s.size() && s[pos] == '#') {
    fmt.alternate = true;
    ++pos;
  }
  // A '0' here counts as the zero flag only when no fill was given; otherwise it is read as the
  // first digit of the width.
  if (!fmt.fill_given && pos < s.size() && s[pos] == '0') {
    fmt.fill = "0";
    // Numbers then put the zeros after the sign; for text (default '<') align stays 0, so
    // format("ab", "05") pads on the right to "ab000".
    if (!align_given && default_align == '>') fmt.align = '=';
    ++pos;
  }
  auto number = [&]() -> std::optional<std::size_t> {
    std::size_t start = pos;
    std::size_t value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Any width or precision above INT64_MAX fails, including one that would overflow size_t
      // while being read.
      if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
          __builtin_add_overflow(value, static_cast<std::size_t>(s[pos] - '0'), &value) ||
          value > static_cast<std::size_t>(INT64_MAX))
        too_many_digits();
      ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
  };
  // A missing width is 0, which pad treats as no padding.
  fmt.width = number().value_or(0);
  if (pos < s.size() && s[pos] == ',') {
    fmt.grouping = ',';
    ++pos;
  }
  if (pos < s.size() && s[pos] == '_') {
    if (fmt.grouping != 0) throw ValueError("Cannot specify both ',' and '_'.");
    fmt.grouping = '_';
    ++pos;
  }
  // Catches a ',' that follows '_', which the two checks above let through.
  if (pos < s.size() && s[pos] == ',') throw ValueError("Cannot specify both ',' and '_'.");
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    fmt.precision = number();
    if (!fmt.precision) throw ValueError("Format specifier missing precision");
  }
  // After the optional parts at most one character may remain, the type; "10xy" leaves two and is
  // refused.
  if (s.size() - pos > 1)
    throw ValueError("Invalid format specifier '" + std::string(format_text) + "' for object of type '" + value_type + "'");
  if (pos < s.size()) fmt.type = s[pos];
  // Grouping is allowed with the decimal and float types and with no type; '_' is also allowed
  // with the binary, octal and hex types; every other pairing, 'n' and 'c' included, is refused.
  if (fmt.grouping != 0) {
    switch (fmt.type) {
      case 'd': case 'e': case 'f': case 'g': case 'E': case 'G': case '%': case 'F': case 0: break;
      case 'b': case 'o': case 'x': case 'X':
        if (fmt.grouping == '_') break;
        [[fallthrough]];
      default:
        throw ValueError(std::string("Cannot specify '") + fmt.grouping + "' with '" + type_char(fmt.type) + "'.");
    }
  }
  return fmt;
}

[[noreturn]] void unknown_code(char32_t type, const std::string& value_type) {
  throw ValueError("Unknown format code '" + type_char(type) + "' for object of type '" + value_type + "'");
}

// Pads `content` (of `length` characters) to the fmt's width.
std::string pad(const std::string& content, std::size_t length, const FieldFormat& fmt, char align, std::size_t sign_length = 0) {
  if (fmt.width <= length) return content;
  std::size_t missing = fmt.width - length;
  // Checks the final size in bytes, fill bytes included, before any of it is allocated.
  budget::check(budget::times(missing, fmt.fill.size()) + content.size());
  auto fill = [&](std::size_t count) {
    std::string out;
    out.reserve(count * fmt.fill.size());
    for (std::size_t i = 0; i < count; ++i) out += fmt.fill;
    return out;
  };
  switch (align) {
    case '<': return content + fill(missing);
    // Centring puts the smaller half on the left: 5 missing gives 2 before and 3 after.
    case '^': return fill(missing / 2) + content + fill(missing - missing / 2);
    // The '=' alignment keeps the sign and prefix (the first sign_length bytes) in front of the
    // fill, so "-0x" stays ahead of the zeros.
    case '=': return content.substr(0, sign_length) + fill(missing) + content.substr(sign_length);
    default: return fill(missing) + content;
  }
}

// A number in pieces, grouped every `every` digits, zero-filled between sign and digits
// where the fmt asks, and padded.
std::string lay_out(NumberText number, const FieldFormat& fmt, std::size_t every = 3) {
  // Numbers align right unless the spec says otherwise.
  char align = fmt.align != 0 ? fmt.align : '>';
  // Needs a zero fill, '=' alignment, grouping and some digits; inf and nan have no digits and are
  // padded plainly.
  bool zero_grouped = fmt.fill == "0" && align == '=' && fmt.grouping != 0 && !number.digits.empty();
  if (zero_grouped) {
    // The zeros are digits too, and get separators as they do.
    std::size_t taken = number.sign.size() + number.prefix.size() + number.rest.size();
    std::size_t wanted = fmt.width > taken ? fmt.width - taken : 0;
    std::size_t count = number.digits.size();
    // Finds the fewest digits whose grouped length reaches the width. For format(5, "08,"): wanted
    // is 8, the jump gives max(1, 8 * 3 / 4) = 6 digits (7 grouped), the loop raises it to 7 (9
    // grouped), giving "0,000,005"; pad then leaves it, being already 9 wide.
    if (grouped_length(count, every) < wanted) {
      // The jump to near the answer keeps a huge width from being counted one digit at a time.
      count = std::max(count, wanted * every / (every + 1));
      while (grouped_length(count, every) < wanted) ++count;
      // Twice the digit count bounds the digits plus their separators.
      budget::check(count * 2);
      number.digits.insert(0, count - number.digits.size(), '0');
    }
  }
  std::string content = number.sign + number.prefix + group(number.digits, fmt.grouping, every) + number.rest;
  // The sign and prefix length is where '=' puts its fill.
  return pad(content, text::length(content), fmt, align, number.sign.size() + number.prefix.size());
}

std::string format_integer(const Value& v, const FieldFormat& fmt) {
  if (fmt.precision) throw ValueError("Precision not allowed in integer format specifier");
  if (fmt.no_negative_zero) throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
  NumberText number;
  bool negative = integer_is_negative(v);
  // A character has no sign or digits; it goes in `rest` so lay_out neither groups nor zero-fills
  // it.
  if (fmt.type == 'c') {
    if (fmt.sign != 0) throw ValueError("Sign not allowed with integer format specifier 'c'");
    if (fmt.alternate) throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
    // A big integer, a negative value or one past U+10FFFF has no character.
    if (v.is_bigint() || v.as_int() < 0 || v.as_int() > 0x10FFFF) throw OverflowError("%c arg not in range(0x110000)");
    text::append_utf8(number.rest, static_cast<char32_t>(v.as_int()));
    return lay_out(number, fmt);
  }
  // 'd', 'n' and no type all give decimal.
  int base = fmt.type == 'b' ? 2 : fmt.type == 'o' ? 8 : fmt.type == 'x' || fmt.type == 'X' ? 16 : 10;
  number.sign = sign_of(negative, fmt.sign);
  number.digits = integer_digits(v, base);
  if (fmt.type == 'X') {
    for (auto& c : number.digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The prefix is "0" and the type letter itself, so 'X' gives "0X".
  if (fmt.alternate && base != 10) number.prefix = std::string("0") + static_cast<char>(fmt.type);
  // Non-decimal digits group every four: format(255, "_b") gives "1111_1111".
  return lay_out(number, fmt, base == 10 ? 3 : 4);
}

// The host's format of a float with a precision and no type: as 'g', but it turns to an
// exponent one digit sooner, and fixed notation keeps a digit after the point.
std::string general_with_point(double magnitude, int significant, bool alternate) {
  // Rendering in 'e' first gives the decimal exponent after rounding to `significant` digits,
  // which decides the notation.
  std::string scientific = c_float('e', significant - 1, alternate, magnitude);
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  std::string text;
  // For example 123.0 at precision 3 renders "1.23e+02"; exponent 2 reaches significant - 1, so it
  // stays scientific.
  if (exponent < -4 || exponent >= significant - 1) {
    text = scientific;
    if (!alternate) {
      std::size_t e = text.find('e');
      // Drops zeros before the 'e' and a bare point: "1.00e+02" becomes "1e+02".
      std::size_t last = text.find_last_not_of('0', e - 1);
      if (text[last] == '.') --last;
      text.erase(last + 1, e - last - 1);
    }
    return text;
  }
  // Fixed notation keeps `significant` digits in all: 0.5 at precision 3 has exponent -1, so three
  // decimals give "0.500", trimmed to "0.5".
  text = c_float('f', significant - 1 - exponent, alternate, magnitude);
  if (!alternate && text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  // A whole result gets its point back: 12.0 at precision 3 gives "12.0" from 'f', trimmed to
  // "12", then "12.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string format_float(double v, const FieldFormat& fmt) {
  char32_t type = fmt.type;
  // signbit makes -0.0 negative; a nan never shows a minus.
  bool negative = std::signbit(v) && !std::isnan(v);
  double magnitude = std::fabs(v);
  // The '%' type prints the value times 100 with a trailing "%".
  if (type == '%') magnitude *= 100;
  std::size_t precision = fmt.precision.value_or(6);
  // Fixed notation of a huge value, or a huge precision, is long text: check it first.
  budget::check(precision + (type == 'f' || type == 'F' || type == '%' ? 320 : 32));
  // Clamped to int because printf's '*' precision argument is an int.
  auto digits_precision = static_cast<int>(std::min<std::size_t>(precision, INT32_MAX));
  std::string text;
  switch (type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      text = c_float(static_cast<char>(type), digits_precision, fmt.alternate, magnitude);
      break;
    case '%': text = c_float('f', digits_precision, fmt.alternate, magnitude) + "%"; break;
    case 'n': text = c_float('g', digits_precision, fmt.alternate, magnitude); break;
    case 0:
      // Without a precision the host prints the shortest round-tripping form; inf and nan with a
      // precision go through 'g', which gives "inf" or "nan".
      if (!fmt.precision || !std::isfinite(magnitude)) {
        text = fmt.precision ? c_float('g', 1, false, magnitude) : text::float_repr(magnitude);
      } else {
        // A precision of 0 counts as 1 significant digit.
        text = general_with_point(magnitude, digits_precision == 0 ? 1 : digits_precision, fmt.alternate);
      }
      break;
    default: unknown_code(type, "float");
  }
  // The 'z' option drops the minus of a value that rounds to zero: -0.0001 with "z.2f" gives
  // "0.00". Infinity is excluded because its text has no digits yet is not zero.
  if (negative && fmt.no_negative_zero && text.find_first_of("123456789") == std::string::npos &&
      std::isfinite(magnitude))
    negative = false;
  NumberText number;
  number.sign = sign_of(negative, fmt.sign);
  // Only the digits before the point are grouped; the fraction, exponent and "%" travel in `rest`.
  split_integer_digits(number, text);
  return lay_out(number, fmt);
}

std::string format_text(const std::string& s, const FieldFormat& fmt) {
  if (fmt.sign != 0)
    throw ValueError(fmt.sign == ' ' ? "Space not allowed in string format specifier"
                                      : "Sign not allowed in string format specifier");
  if (fmt.no_negative_zero) throw ValueError("Negative zero coercion (z) not allowed in format specifier");
  if (fmt.alternate) throw ValueError("Alternate form (#) not allowed in string format specifier");
  if (fmt.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
  if (fmt.grouping != 0) throw ValueError(std::string("Cannot specify '") + fmt.grouping + "' with 's'.");
  std::string content = s;
  std::size_t length = text::length(s);
  // Precision truncates to that many characters (code points), never splitting a UTF-8 sequence.
  if (fmt.precision && *fmt.precision < length) {
    std::u32string u = text::decode(s);
    content = text::encode(u.substr(0, *fmt.precision));
    length = *fmt.precision;
  }
  return pad(content, length, fmt, fmt.align != 0 ? fmt.align : '<');
}

// A safe string is reported under the name Markup in error messages.
std::string host_type_name(const Value& v) { return v.is_safe() && v.is_string() ? "Markup" : v.type_name(); }

// ---- ascii() ----

std::string ascii_escape(const std::string& repr) {
  std::string out;
  for (char32_t c : text::decode(repr)) {
    char buf[16];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// ---- str.format ----

struct Field {
  // The text before this field, with doubled braces already reduced to one.
  std::string literal;
  // False only for the trailing literal that follows the last field.
  bool has_field = false;
  std::string name;
  // The byte after '!' ('s', 'r' or 'a'), or 0 when there is none.
  char32_t conversion = 0;
  std::string format_text;
};

// The host's parse of a format string into literal text and replacement fields.
std::vector<Field> parse_format(std::string_view s) {
  std::vector<Field> out;
  std::string literal;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A '}' must be doubled to be literal; a single one is an error, as in the host.
    if (c == '}') {
      if (i + 1 < s.size() && s[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // A '{' as the last character can open no field.
    if (i + 1 >= s.size()) throw ValueError("Single '{' encountered in format string");
    // The field runs to the brace that closes it; braces of nested fields in its fmt count.
    std::size_t start = i + 1;
    std::size_t j = start;
    int depth = 1;
    for (; j < s.size(); ++j) {
      // Skipping to the ']' lets a key such as "{0[}]}" hold braces without ending the field.
      if (s[j] == '[') {
        // A key in brackets may hold any character up to its ']'.
        std::size_t close = s.find(']', j);
        if (close == std::string_view::npos) throw ValueError("expected '}' before end of string");
        j = close;
        continue;
      }
      if (s[j] == '{') ++depth;
      // In "{0:{1}}" the first '}' closes the nested field and the second closes the outer one.
      if (s[j] == '}' && --depth == 0) break;
    }
    if (j >= s.size()) throw ValueError("expected '}' before end of string");
    std::string_view body = s.substr(start, j - start);
    Field field;
    field.literal = std::move(literal);
    // Resets the moved-from string so the next literal starts empty.
    literal.clear();
    field.has_field = true;
    std::size_t k = 0;
    // The name ends at the first ':' or '!' outside brackets; a '{' in the name is refused.
    for (; k < body.size(); ++k) {
      if (body[k] == '[') {
        std::size_t close = body.find(']', k);
        k = close == std::string_view::npos ? body.size() - 1 : close;
        continue;
      }
      if (body[k] == '{') throw ValueError("unexpected '{' in field name");
      if (body[k] == ':' || body[k] == '!') break;
    }
    field.name = std::string(body.substr(0, k));
    if (k < body.size() && body[k] == '!') {
      if (k + 1 >= body.size()) throw ValueError("end of string while looking for conversion specifier");
      // The conversion is one byte and must be followed by ':' or the end of the field.
      field.conversion = static_cast<unsigned char>(body[k + 1]);
      k += 2;
      if (k < body.size() && body[k] != ':') throw ValueError("expected ':' after conversion specifier");
    }
    // The spec may still hold nested fields; run formats them before using it.
    if (k < body.size() && body[k] == ':') field.format_text = std::string(body.substr(k + 1));
    out.push_back(std::move(field));
    i = j + 1;
  }
  // Text after the last field becomes a field-less entry so it is still written out.
  if (!literal.empty()) {
    Field tail;
    tail.literal = std::move(literal);
    out.push_back(std::move(tail));
  }
  return out;
}

bool all_digits(std::string_view s) {
  // An empty name is not all digits, so it stays an automatic field.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Saturates at SIZE_MAX so a very long index fails the range check in field_value instead of
// wrapping to a small one.
std::size_t digits_value(std::string_view s) {
  std::size_t value = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::size_t>(c - '0'), &value))
      return SIZE_MAX;
  }
  return value;
}

// The entry of format_map's mapping that a named field names: the mapping's own item
// lookup, as the host's `mapping[key]`.
Value mapping_entry(const Value& mapping, std::string_view key) {
  if (mapping.is_dict()) {
    if (const Value* found = mapping.as_dict().find(key)) return *found;
    throw KeyError(text::string_repr(key));
  }
  // An undefined mapping raises its own undefined error rather than a type error.
  if (mapping.is_undefined()) mapping.fail_undefined();
  if (mapping.is_list() || mapping.is_tuple())
    throw TypeError(mapping.type_name() + " indices must be integers or slices, not str");
  if (mapping.is_string()) throw TypeError("string indices must be integers, not 'str'");
  throw TypeError("'" + mapping.type_name() + "' object is not subscriptable");
}

// The value a field names: an argument (or, for format_map, an entry of its mapping), then
// `.attr` and `[key]` read through the sandbox.
Value field_value(Runtime& rt, const std::string& name, const Args& args, const Value* mapping) {
  std::size_t end = name.find_first_of(".[");
  std::string_view first = std::string_view(name).substr(0, end == std::string::npos ? name.size() : end);
  Value v;
  // A numeric first part indexes the positional arguments; otherwise it names a mapping entry or a
  // keyword argument.
  if (all_digits(first)) {
    std::size_t index = digits_value(first);
    if (index >= args.positional.size()) throw IndexError("tuple index out of range");
    v = args.positional[index];
  } else if (mapping != nullptr) {
    v = mapping_entry(*mapping, first);
  } else {
    const Value* found = nullptr;
    // No break: if a keyword appears twice, the last one wins.
    for (const auto& [key, value] : args.keyword)
      if (key == first) found = &value;
    if (found == nullptr) throw KeyError(text::string_repr(first));
    v = *found;
  }
  std::size_t i = end == std::string::npos ? name.size() : end;
  while (i < name.size()) {
    if (name[i] == '.') {
      std::size_t next = name.find_first_of(".[", i + 1);
      if (next == std::string::npos) next = name.size();
      std::string attribute = name.substr(i + 1, next - i - 1);
      if (attribute.empty()) throw ValueError("Empty attribute in format string");
      // Attributes go through the Runtime, so the sandbox's refusal of underscored names applies
      // here too.
      v = rt.getattr(v, attribute);
      i = next;
    } else if (name[i] == '[') {
      std::size_t close = name.find(']', i + 1);
      if (close == std::string::npos) throw ValueError("Missing ']' in format string");
      std::string key = name.substr(i + 1, close - i - 1);
      if (key.empty()) throw ValueError("Empty attribute in format string");
      // An all-digit key becomes an integer of any length, so "{0[1]}" indexes a list; any other
      // key stays a string, so "{0[a]}" looks up "a".
      v = rt.getitem(v, all_digits(key) ? Value::integer(*BigInt::parse(key, 10)) : Value(key));
      i = close + 1;
      // After ']' only another '.' or '[' may follow.
      if (i < name.size() && name[i] != '.' && name[i] != '[')
        throw ValueError("Only '.' or '[' may follow ']' in format field specifier");
    } else {
      throw ValueError("Only '.' or '[' may follow ']' in format field specifier");
    }
  }
  return v;
}

struct Formatter {
  Runtime& rt;
  const Args& args;
  bool escape;  // the format string is safe text: what fields make is escaped
  const Value* mapping = nullptr;  // format_map's mapping: the named fields' values
  // Fields numbered automatically so far; nullopt once a field was numbered by hand.
  std::optional<std::size_t> next_automatic = 0;

  // `depth` starts at 2 and drops by one per nested spec: "{:{}}" works, but "{:{:{}}}" reaches -1
  // and fails as the host does.
  std::string run(std::string_view format, int depth) {
    if (depth < 0) throw ValueError("Max string recursion exceeded");
    std::string out;
    for (const Field& field : parse_format(format)) {
      out += field.literal;
      if (!field.has_field) continue;
      std::string name = field.name;
      // An empty name takes the next automatic number; nested fields share the counter, so "{:{}}"
      // reads argument 0 with a spec from argument 1.
      if (name.empty()) {
        if (!next_automatic) throw ValueError("cannot switch from manual field specification to automatic field numbering");
        name = std::to_string((*next_automatic)++);
      } else if (all_digits(name)) {
        // Numbering by hand after any automatic field is refused, and once set to nullopt, any
        // later automatic field is refused too; named fields leave the counter alone.
        if (next_automatic && *next_automatic > 0)
          throw ValueError("cannot switch from manual field specification to automatic field numbering");
        next_automatic = std::nullopt;
      }
      Value v = field_value(rt, name, args, mapping);
      // The conversion applies before the spec, so "{0!r:>10}" pads the repr.
      switch (field.conversion) {
        case 0: break;
        case 's': v = Value(v.str()); break;
        case 'r': v = Value(v.repr()); break;
        case 'a': v = Value(ascii_repr(v)); break;
        default: throw ValueError("Unknown conversion specifier " + type_char(field.conversion));
      }
      std::string fmt = run(field.format_text, depth - 1);
      // A safe string goes in as is, without its spec; anything else is formatted and then
      // HTML-escaped.
      if (escape && v.is_safe() && v.is_string()) {
        out += v.as_string();
      } else {
        std::string piece = format_value(v, fmt);
        out += escape ? ops::escape_html(piece) : piece;
      }
      // Checked after each field, so a format string that repeats fields cannot grow the output
      // past the budget.
      budget::check(out.size());
    }
    return out;
  }

};

}  // namespace

std::string ascii_repr(const Value& value) { return ascii_escape(value.repr()); }

// Dispatches by the value's type; each type has its own default alignment and allowed type codes.
std::string format_value(const Value& v, std::string_view fmt) {
  if (v.is_string()) {
    FieldFormat wanted = parse_field_format(fmt, "str", '<');
    if (wanted.type != 0 && wanted.type != 's') unknown_code(wanted.type, "str");
    return format_text(v.as_string(), wanted);
  }
  // The host's bool prints as a word unless a fmt asks for a number.
  if (v.is_bool() && fmt.empty()) return v.as_bool() ? "True" : "False";
  // Integers and bools take the integer codes; a float code converts first, so format(5, ".2f")
  // gives "5.00".
  if (v.is_intlike()) {
    FieldFormat wanted = parse_field_format(fmt, v.is_bool() ? "bool" : "int", '>');
    switch (wanted.type) {
      case 0: case 'b': case 'c': case 'd': case 'o': case 'x': case 'X': case 'n': return format_integer(v, wanted);
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%': return format_float(v.as_float(), wanted);
      default: unknown_code(wanted.type, v.is_bool() ? "bool" : "int");
    }
  }
  if (v.is_float()) return format_float(v.as_float(), parse_field_format(fmt, "float", '>'));
  // Other types accept only an empty spec and print as str.
  if (!fmt.empty()) throw TypeError("unsupported format string passed to " + host_type_name(v) + ".__format__");
  return v.str();
}

std::string format_string(Runtime& rt, std::string_view format, const Args& args, bool escape) {
  Formatter formatter{rt, args, escape};
  // One level of nested fields in a spec is allowed; deeper nesting fails.
  return formatter.run(format, 2);
}

std::string format_string_map(Runtime& rt, std::string_view format, const Value& mapping, bool escape) {
  const Args no_arguments;
  // With no arguments, a numbered field fails with IndexError; named fields read the mapping.
  Formatter formatter{rt, no_arguments, escape, &mapping};
  return formatter.run(format, 2);
}

// ---- printf-style formatting ----

namespace {

struct Conversion {
  // The printf flags; each may appear more than once and in any order.
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  std::optional<std::size_t> width;
  std::optional<std::size_t> precision;
  char type = 0;
};

// Pads a converted value as printf does: spaces on the left or right, or zeros after the
// sign and prefix of a number.
std::string printf_pad(const NumberText& number, const Conversion& c, bool numeric) {
  std::string content = number.sign + number.prefix + number.digits + number.rest;
  std::size_t length = text::length(content);
  std::size_t width = c.width.value_or(0);
  if (width <= length) return content;
  std::size_t missing = width - length;
  // Checks the padded size before the padding is built.
  budget::check(missing + content.size());
  if (c.left) return content + std::string(missing, ' ');
  if (c.zero && numeric) {
    return number.sign + number.prefix + std::string(missing, '0') + number.digits + number.rest;
  }
  return std::string(missing, ' ') + content;
}

std::string convert_one(const Conversion& c, const Value& arg) {
  NumberText number;
  auto sign = [&](bool negative) { return negative ? "-" : c.plus ? "+" : c.space ? " " : ""; };
  switch (c.type) {
    case 's':
    case 'r':
    case 'a': {
      std::string s = c.type == 's' ? arg.str() : c.type == 'r' ? arg.repr() : ascii_repr(arg);
      // Precision truncates the converted text to that many characters.
      if (c.precision && *c.precision < text::length(s)) s = text::encode(text::decode(s).substr(0, *c.precision));
      number.rest = s;
      return printf_pad(number, c, false);
    }
    case 'c': {
      if (arg.is_string()) {
        // A string counts as a character only when it is exactly one code point.
        if (text::length(arg.as_string()) != 1) throw TypeError("%c requires int or char");
        number.rest = arg.as_string();
      } else if (arg.is_intlike()) {
        if (arg.is_bigint() || arg.as_int() < 0 || arg.as_int() > 0x10FFFF)
          throw OverflowError("%c arg not in range(0x110000)");
        text::append_utf8(number.rest, static_cast<char32_t>(arg.as_int()));
      } else {
        throw TypeError("%c requires int or char");
      }
      return printf_pad(number, c, false);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      bool decimal = c.type == 'd' || c.type == 'i' || c.type == 'u';
      Value whole = arg;
      if (arg.is_float() && decimal) {
        double d = arg.as_float();
        if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
        // Decimal conversions truncate a float toward zero: "%d" % 3.9 gives "3"; values past
        // about 9.2e18 no longer fit int64 and go through BigInt.
        whole = std::fabs(d) < 9.2e18 ? Value(static_cast<std::int64_t>(d)) : Value::integer(BigInt::from_double(d));
      } else if (!arg.is_intlike()) {
        throw TypeError(std::string("%") + c.type + " format: " +
                        (decimal ? "a real number is required, not " : "an integer is required, not ") +
                        arg.type_name());
      }
      int base = decimal ? 10 : c.type == 'o' ? 8 : 16;
      number.sign = sign(integer_is_negative(whole));
      number.digits = integer_digits(whole, base);
      if (c.type == 'X') {
        for (auto& ch : number.digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      // Precision is the least number of digits: "%.5d" % 42 gives "00042".
      if (c.precision && *c.precision > number.digits.size()) {
        budget::check(*c.precision);
        number.digits.insert(0, *c.precision - number.digits.size(), '0');
      }
      // The alternate form prefixes "0o", "0x" or "0X" from the type letter: "%#x" % 255 gives
      // "0xff".
      if (c.alternate && !decimal) number.prefix = std::string("0") + c.type;
      return printf_pad(number, c, true);
    }
    default: {  // e E f F g G
      if (!arg.is_number()) throw TypeError("must be real number, not " + arg.type_name());
      double v = arg.as_float();
      std::size_t precision = c.precision.value_or(6);
      // Fixed notation of a large value can run to hundreds of digits, hence the margin over the
      // precision.
      budget::check(precision + 320);
      number.sign = sign(std::signbit(v) && !std::isnan(v));
      // The magnitude is formatted and its sign kept apart, so zero padding goes between them.
      number.rest = c_float(c.type, static_cast<int>(std::min<std::size_t>(precision, INT32_MAX)), c.alternate,
                            std::fabs(v));
      return printf_pad(number, c, true);
    }
  }
}

}  // namespace

std::string percent_format(std::string_view format, const Value& args) {
  std::vector<Value> values;
  // A dict serves the "%(key)" conversions; a tuple spreads into separate arguments; any other
  // value is one argument.
  const Value* mapping = args.is_dict() ? &args : nullptr;
  if (args.is_tuple()) {
    values = args.as_list().items;
  } else {
    values.push_back(args);
  }
  std::size_t next = 0;
  bool used_key = false;
  // Raises the host's error when conversions outnumber the arguments.
  auto next_value = [&]() -> const Value& {
    if (next >= values.size()) throw TypeError("not enough arguments for format string");
    return values[next++];
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i >= format.size()) throw ValueError("incomplete format");
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    Value keyed;
    bool has_key = false;
    if (format[i] == '(') {
      // The key runs to the parenthesis that balances this one.
      int depth = 1;
      // Nested parentheses stay in the key: "%(a(b))s" looks up "a(b)".
      std::size_t j = i + 1;
      for (; j < format.size() && depth > 0; ++j) {
        if (format[j] == '(') ++depth;
        if (format[j] == ')') --depth;
      }
      if (depth > 0) throw ValueError("incomplete format key");
      if (mapping == nullptr) throw TypeError("format requires a mapping");
      // The loop leaves j one past the closing ')', so the key is everything between the outer
      // parentheses.
      std::string_view key = format.substr(i + 1, j - i - 2);
      const Value* found = mapping->as_dict().find(key);
      if (found == nullptr) throw KeyError(text::string_repr(key));
      keyed = *found;
      has_key = used_key = true;
      i = j;
    }
    Conversion c;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') c.left = true;
      else if (f == '+') c.plus = true;
      else if (f == ' ') c.space = true;
      else if (f == '#') c.alternate = true;
      else if (f == '0') c.zero = true;
      else break;
    }
    auto number = [&]() -> std::optional<std::size_t> {
      // A '*' reads the width or precision from the next argument; a negative value left-justifies
      // and uses its magnitude.
      if (i < format.size() && format[i] == '*') {
        ++i;
        const Value& n = next_value();
        if (!n.is_int() && !n.is_bool()) throw TypeError("* wants int");
        std::int64_t value = n.as_int();
        if (value < 0) {
          c.left = true;
          value = -value;
        }
        return static_cast<std::size_t>(value);
      }
      std::size_t begin = i;
      std::size_t value = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::size_t>(format[i] - '0'), &value) ||
            value > static_cast<std::size_t>(INT32_MAX))
          throw ValueError("width too big");
        ++i;
      }
      if (i == begin) return std::nullopt;
      return value;
    };
    c.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' without digits means precision 0.
      c.precision = number().value_or(0);
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size()) throw ValueError("incomplete format");
    char type = format[i];
    // Only a '%' right after another is one; after a key, flags or a width it is a
    // conversion the host does not have (once it has taken its argument).
    if (type == '%' && !has_key) next_value();
    // The error names the character, its code and its position in the format string.
    if (std::string_view("diuoxXeEfFgGcrsa").find(type) == std::string_view::npos) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", type,
                    static_cast<unsigned>(static_cast<unsigned char>(type)), i);
      throw ValueError(buf);
    }
    c.type = type;
    // A keyed conversion takes its mapping value and consumes no positional argument.
    out += convert_one(c, has_key ? keyed : next_value());
    budget::check(out.size());
  }
  // Leftover positional arguments are an error, unless the argument is a dict or any key was used.
  if (mapping == nullptr && !used_key && next < values.size())
    throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace jinja::format
