// Reading JSON that a model wrote: fenced, wrapped in prose, or cut off mid-value.
#include <cctype>
#include <limits>

#include "pystyle/json.hpp"
#include "pystyle/json_number.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

constexpr std::size_t kMaxLenientDepth = 1000;
// Starting points tried in prose before giving up; each failed try costs a scan.
constexpr int kMaxStarts = 32;

// The text of the first fenced block (```lang ... ```), or the whole text without fences.
std::string_view unfence(std::string_view text) {
  const std::size_t open = text.find("```");
  if (open == std::string_view::npos) return text;
  std::size_t body = text.find('\n', open + 3);
  if (body == std::string_view::npos) return text.substr(open + 3);  // only the opening line
  ++body;
  const std::size_t close = text.find("```", body);
  return text.substr(body, close == std::string_view::npos ? std::string_view::npos : close - body);
}

bool is_identifier_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_identifier_char(char c) {
  return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
}

// A tolerant reader: returns false when the text at the start is not a value it can make sense
// of. Reaching the end of the text closes whatever is open.
class LenientReader {
 public:
  explicit LenientReader(std::string_view text, std::size_t start) : text_(text), pos_(start) {}

  bool read(Json& out) { return value(out, 0); }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space_and_comments() {
    while (!at_end()) {
      const char c = peek();
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        skip_line();
      } else if (c == '#') {
        skip_line();
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const std::size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        return;
      }
    }
  }
  void skip_line() {
    const std::size_t eol = text_.find('\n', pos_);
    pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
  }

  bool value(Json& out, std::size_t depth) {
    skip_space_and_comments();
    if (at_end()) return false;
    const char c = peek();
    if (c == '{') return depth < kMaxLenientDepth && object(out, depth + 1);
    if (c == '[') return depth < kMaxLenientDepth && array(out, depth + 1);
    if (c == '"' || c == '\'') {
      out = string();
      return true;
    }
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
      if (word_matches("-Infinity", out, -std::numeric_limits<double>::infinity())) return true;
      return number(out);
    }
    return word(out);
  }

  // A literal such as true or None; at the end of the text a prefix of one counts ("tru").
  bool word_matches(std::string_view literal, Json& out, Json value) {
    const std::string_view rest = text_.substr(pos_, literal.size());
    const bool whole = rest == literal;
    const bool cut_off = pos_ + rest.size() == text_.size() && !rest.empty() && literal.substr(0, rest.size()) == rest &&
                         rest.size() >= 2;
    if (!whole && !cut_off) return false;
    if (whole && pos_ + literal.size() < text_.size() && is_identifier_char(text_[pos_ + literal.size()])) return false;
    pos_ += rest.size();
    out = std::move(value);
    return true;
  }

  bool word(Json& out) {
    static const std::pair<std::string_view, Json> kWords[] = {
        {"true", true},   {"false", false},   {"null", nullptr},
        {"True", true},   {"False", false},   {"None", nullptr},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
    };
    for (const auto& [literal, value] : kWords) {
      if (word_matches(literal, out, value)) return true;
    }
    return false;
  }

  bool number(Json& out) {
    const std::size_t start = pos_;
    std::string digits;
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') digits += '-';
      ++pos_;
    }
    bool has_int = false;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) {
      digits += peek();
      ++pos_;
      has_int = true;
    }
    // Leading zeros are dropped so that 007 reads as 7, as a person would mean it.
    if (has_int) {
      const std::size_t first = digits.front() == '-' ? 1 : 0;
      while (digits.size() > first + 1 && digits[first] == '0') digits.erase(first, 1);
    } else {
      digits += '0';
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      std::string fraction;
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) fraction += text_[pos_++];
      if (!fraction.empty()) {
        digits += '.' + fraction;
        is_float = true;
      } else if (!has_int) {
        pos_ = start;
        return false;
      }
    } else if (!has_int) {
      pos_ = start;
      return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      std::size_t e = pos_ + 1;
      std::string exponent = "e";
      if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) exponent += text_[e++];
      const std::size_t exponent_digits = e;
      while (e < text_.size() && std::isdigit(static_cast<unsigned char>(text_[e]))) exponent += text_[e++];
      if (e > exponent_digits) {
        digits += exponent;
        is_float = true;
        pos_ = e;
      } else if (e == text_.size()) {
        pos_ = e;  // cut off inside the exponent: keep the mantissa
      }
    }
    out = detail::parse_number_text(digits, is_float);
    return true;
  }

  std::string string() {
    const char quote = text_[pos_++];
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) break;
      const char esc = text_[pos_++];
      switch (esc) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          char32_t unit = 0;
          std::size_t count = 0;
          while (count < 4 && !at_end() && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char h = text_[pos_++];
            unit = unit * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            ++count;
          }
          if (count < 4) break;  // malformed or cut off: drop it
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u" && pos_ + 6 <= text_.size()) {
            const std::string hex(text_.substr(pos_ + 2, 4));
            char* end = nullptr;
            const auto low = static_cast<char32_t>(std::strtoul(hex.c_str(), &end, 16));
            if (end == hex.c_str() + 4 && low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
          detail::append_utf8(out, unit);
          break;
        }
        default: out += esc;  // \" \' \\ \/ and unknown escapes keep the character
      }
    }
    return out;  // cut off: the string ends with the text
  }

  bool key(std::string& out) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      out = string();
      return true;
    }
    if (!is_identifier_start(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
    const std::size_t start = pos_;
    while (!at_end() && is_identifier_char(peek())) ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    out = Json::object();
    ++pos_;
    while (true) {
      skip_space_and_comments();
      if (at_end()) return true;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() == ',') {  // stray or trailing comma
        ++pos_;
        continue;
      }
      std::string name;
      if (!key(name)) return false;
      skip_space_and_comments();
      if (at_end()) return true;  // cut off after a key: the key has no value, drop it
      if (peek() != ':' && peek() != '=') return false;
      ++pos_;
      skip_space_and_comments();
      if (at_end()) return true;
      Json item;
      if (!value(item, depth)) return at_end_after_partial();
      out[std::move(name)] = std::move(item);
      skip_space_and_comments();
      if (!at_end() && peek() != ',' && peek() != '}' && peek() != '"' && peek() != '\'' &&
          !is_identifier_start(peek())) {
        return false;
      }
    }
  }

  bool array(Json& out, std::size_t depth) {
    out = Json::array();
    ++pos_;
    while (true) {
      skip_space_and_comments();
      if (at_end()) return true;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      Json item;
      if (!value(item, depth)) return at_end_after_partial();
      out.push_back(std::move(item));
    }
  }

  // A value that could not be read is acceptable only when the text simply stops there
  // (a cut-off literal such as "-" or "t"); anything else is not JSON.
  bool at_end_after_partial() {
    std::size_t rest = pos_;
    while (rest < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[rest])) || text_[rest] == '-' ||
                                   text_[rest] == '+' || text_[rest] == '.')) {
      ++rest;
    }
    if (rest != text_.size()) return false;
    pos_ = rest;
    return true;
  }

  std::string_view text_;
  std::size_t pos_;
};

}  // namespace

std::optional<Json> loads_lenient(std::string_view text) {
  const std::string_view body = unfence(text);
  try {
    return loads(body);
  } catch (const JsonDecodeError&) {
    // Not strict JSON: look for the value inside.
  }
  int tries = 0;
  for (std::size_t start = body.find_first_of("{["); start != std::string_view::npos && tries < kMaxStarts;
       start = body.find_first_of("{[", start + 1), ++tries) {
    Json value;
    if (LenientReader(body, start).read(value)) return value;
  }
  return std::nullopt;
}

}  // namespace pystyle
