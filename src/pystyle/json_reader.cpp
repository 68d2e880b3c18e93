/*
 * Strict JSON reading in the host's manner, the number conversion shared with the lenient reader,
 * and the error type that reports positions. StrictReader moves one cursor, pos_, through the
 * text. read_document reads one value and allows only whitespace after it. scan_value chooses a
 * branch from the first byte and recurses with a depth count. Every error goes through fail, which
 * throws JsonDecodeError with a byte offset. The error's constructor turns that offset into a
 * character position, line and column.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "pystyle/json.hpp"
#include "pystyle/json_number.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

std::string make_what(const std::string& msg, std::size_t lineno, std::size_t colno, std::size_t pos) {
  return msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) + " (char " +
         std::to_string(pos) + ")";
}

struct Location {
  std::size_t pos;
  std::size_t lineno;
  std::size_t colno;
};

// Counts code points rather than bytes: continuation bytes (10xxxxxx) are skipped. For "ab\ncd" at
// offset 4 (the d), pos is 4, the line is 2 and line_start is 3, so the column is 4 - 3 + 1 = 2.
Location locate(std::string_view document, std::size_t byte_offset) {
  if (byte_offset > document.size()) byte_offset = document.size();
  Location at{0, 1, 0};
  std::size_t line_start = 0;  // in code points
  for (std::size_t i = 0; i < byte_offset; ++i) {
    const auto c = static_cast<unsigned char>(document[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    if (c == '\n') {
      ++at.lineno;
      line_start = at.pos + 1;
    }
    ++at.pos;
  }
  at.colno = at.lineno == 1 ? at.pos + 1 : at.pos - line_start + 1;
  return at;
}

constexpr std::size_t kMaxDepth = 1000;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class StrictReader {
 public:
  explicit StrictReader(std::string_view text) : text_(text) {}

  Json read_document() {
    // The BOM is checked before any whitespace is skipped, so it is reported at char 0 with its
    // own message.
    if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    }
    skip_space();
    Json value;
    if (!scan_value(value, 0)) fail("Expecting value", pos_);
    skip_space();
    // Anything but whitespace after the first value, such as the 2 in "1 2", is reported as "Extra
    // data" at its first byte.
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& msg, std::size_t at) { throw JsonDecodeError(msg, text_, at); }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool starts_with(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }

  // Reads one value at pos_; false (pos_ unchanged) when nothing there starts a value.
  bool scan_value(Json& out, std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '"':
        out = scan_string();
        return true;
      case '{':
        // Depth counts the containers already open, and the check runs before entering a new one.
        // The 1001st nested bracket therefore fails at its own position.
        if (depth >= kMaxDepth) fail("Too deeply nested", pos_);
        scan_object(out, depth + 1);
        return true;
      case '[':
        if (depth >= kMaxDepth) fail("Too deeply nested", pos_);
        scan_array(out, depth + 1);
        return true;
      // A literal must match in full: "nul" returns false and is reported as "Expecting value".
      // The byte after a literal is not checked, so "truex" reads true and then fails as Extra
      // data.
      case 'n':
        return literal("null", nullptr, out);
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'N':
        return literal("NaN", std::numeric_limits<double>::quiet_NaN(), out);
      case 'I':
        return literal("Infinity", std::numeric_limits<double>::infinity(), out);
      case '-':
        if (starts_with("-Infinity")) {
          pos_ += 9;
          out = -std::numeric_limits<double>::infinity();
          return true;
        }
        return scan_number(out);
      default:
        return scan_number(out);
    }
  }

  bool literal(std::string_view word, Json value, Json& out) {
    if (!starts_with(word)) return false;
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  // Follows the JSON grammar but stops instead of failing. A 0 ends the integer part, a fraction
  // needs a digit after the point, and an exponent needs a digit after its optional sign. The
  // leftover byte fails later: "01" reads 0 and then fails at the 1, while "-12.5e3" is read whole
  // as a float.
  bool scan_number(Json& out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i >= text_.size()) return false;
    if (text_[i] >= '1' && text_[i] <= '9') {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    } else if (text_[i] == '0') {
      ++i;
    } else {
      return false;
    }
    bool is_float = false;
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t e = i + 1;
      if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
      if (e < text_.size() && is_digit(text_[e])) {
        while (e < text_.size() && is_digit(text_[e])) ++e;
        is_float = true;
        i = e;
      }
    }
    pos_ = i;
    out = detail::parse_number_text(text_.substr(start, i - start), is_float);
    return true;
  }

  // Copies runs of plain ASCII with one append each. A run stops at a quote, backslash, control
  // byte or non-ASCII byte, and each of those is handled on its own.
  std::string scan_string() {
    const std::size_t begin = pos_;
    ++pos_;
    std::string out;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail("Unterminated string starting at", begin);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c >= 0x80) {
        const std::size_t start = pos_;
        // A non-ASCII sequence is checked as one UTF-8 character and then copied unchanged.
        if (detail::decode_utf8(text_, pos_) == detail::kInvalidCodePoint) fail("Invalid UTF-8 byte", start);
        out.append(text_.data() + start, pos_ - start);
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= text_.size()) fail("Unterminated string starting at", begin);
      const char esc = text_[pos_];
      if (esc != 'u') {
        char decoded;
        switch (esc) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          // fail does not return, so decoded is always set before it is used.
          default: fail("Invalid \\escape", pos_ - 1);
        }
        out += decoded;
        ++pos_;
        continue;
      }
      char32_t unit = read_hex4(pos_ + 1);
      pos_ += 5;
      if (unit >= 0xD800 && unit <= 0xDBFF && starts_with("\\u")) {
        const char32_t low = read_hex4(pos_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      detail::append_utf8(out, unit);
    }
  }

  // Four hex digits at `at`; the host reports a short or malformed escape at its backslash.
  char32_t read_hex4(std::size_t at) {
    if (at + 4 > text_.size()) fail("Invalid \\uXXXX escape", at - 1);
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = hex_value(text_[i]);
      if (digit < 0) fail("Invalid \\uXXXX escape", at - 1);
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  void scan_object(Json& out, std::size_t depth) {
    out = Json::object();
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      // Keys must be double-quoted, so a doubled comma as in {"a":1,,} fails here.
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = scan_string();
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_space();
      Json value;
      if (!scan_value(value, depth)) fail("Expecting value", pos_);
      // A repeated key overwrites its value in place, keeping the key's first position.
      out[std::move(key)] = std::move(value);
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      const std::size_t comma = pos_;
      ++pos_;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '}') fail("Illegal trailing comma before end of object", comma);
    }
  }

  void scan_array(Json& out, std::size_t depth) {
    out = Json::array();
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      Json value;
      if (!scan_value(value, depth)) fail("Expecting value", pos_);
      out.push_back(std::move(value));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      const std::size_t comma = pos_;
      ++pos_;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ']') fail("Illegal trailing comma before end of array", comma);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace detail {

// Converts the text of a JSON number (already checked) into a Json number.
Json parse_number_text(std::string_view number, bool is_float) {
  // An integer tries int64 first, then uint64 when not negative, then double. 9223372036854775808
  // becomes a uint64, and 18446744073709551616 becomes a double.
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (!is_float) {
    std::int64_t signed_value = 0;
    if (std::from_chars(first, last, signed_value).ec == std::errc()) return signed_value;
    std::uint64_t unsigned_value = 0;
    if (number.front() != '-' && std::from_chars(first, last, unsigned_value).ec == std::errc()) {
      return unsigned_value;
    }
  }
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  // When the result is out of range, from_chars leaves value unchanged, so the exponent's sign
  // decides: "1e400" becomes inf and "-1e-400" becomes -0.0.
  if (result.ec == std::errc::result_out_of_range) {
    // Too large is an infinity and too small a zero, as the host reads them.
    const bool negative = number.front() == '-';
    const std::size_t e = number.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) value = -value;
  }
  return value;
}

}  // namespace detail

// The base is constructed before msg_, so the lambda builds what() from msg before msg is moved.
// locate then runs again to fill the fields.
JsonDecodeError::JsonDecodeError(std::string msg, std::string_view document, std::size_t byte_offset)
    : std::invalid_argument([&] {
        const Location at = locate(document, byte_offset);
        return make_what(msg, at.lineno, at.colno, at.pos);
      }()),
      msg_(std::move(msg)) {
  const Location at = locate(document, byte_offset);
  pos_ = at.pos;
  lineno_ = at.lineno;
  colno_ = at.colno;
}

Json loads(std::string_view text) { return StrictReader(text).read_document(); }

}  // namespace pystyle
