/*
 * Reads one streamed event's data text into an ordered JSON object with a small strict scanner. It
 * returns false whenever the text falls outside what the scanner handles, so the caller can fall
 * back on the general parser. The Scanner walks a string_view with one position, going from value
 * to object, array, string, integer or literal. Strings copy runs of plain bytes at once and check
 * escapes and UTF-8 sequences byte by byte. `parse_event_data` builds a fresh value and assigns it
 * only on success. `parse_event_data_reusing` reads into the existing object, keeping the members,
 * strings and arrays whose shape matches the previous event.
 */
#include "provider_clients/openai/event_data.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace provider_clients::openai {

namespace {

using Json = nlohmann::ordered_json;

// Integers of up to 18 digits fit every integer type the general parser picks, so they
// can never overflow into its error path.
constexpr std::size_t kMaxIntegerDigits = 18;

// Deeper values (no event has them) are left to the general parser.
constexpr int kMaxDepth = 16;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes. For example, U+00E9 takes the two-byte branch:
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

class Scanner {
 public:
  // `reuse`: values are read into what `out` already holds where the shapes agree (the same
  // members in the same order, strings into strings, arrays into arrays), so a stream of
  // events of one shape stops allocating after its first event.
  explicit Scanner(std::string_view text, bool reuse = false) : text_(text), reuse_(reuse) {}

  // The whole text, read into `out` in place; `out` is unspecified when this fails.
  bool document_into(Json& out) {
    skip_whitespace();
    if (at_end() || text_[position_] != '{') return false;
    // On failure here, `out` may already hold members rewritten from the partial read. This is why
    // the header calls it unspecified.
    if (!value(out, 0)) return false;
    skip_whitespace();
    return position_ == text_.size();
  }

  // The whole text: one object, whitespace around it.
  bool document(Json& out) {
    skip_whitespace();
    if (at_end() || text_[position_] != '{') return false;
    // Reading into a fresh value and moving it in only after the trailing check leaves `out`
    // untouched on every failure.
    Json result;
    if (!value(result, 0)) return false;
    skip_whitespace();
    if (position_ != text_.size()) return false;
    out = std::move(result);
    return true;
  }

 private:
  bool at_end() const { return position_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[position_]); }
  bool take(char c) {
    if (at_end() || text_[position_] != c) return false;
    ++position_;
    return true;
  }
  void skip_whitespace() {
    while (!at_end() && is_whitespace(text_[position_])) ++position_;
  }

  bool value(Json& out, int depth) {
    if (at_end()) return false;
    const char c = text_[position_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return false;
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      // Clearing the held string keeps its capacity, so a text no longer than the last one needs
      // no allocation.
      if (reuse_ && out.is_string()) {
        auto& reused = out.get_ref<std::string&>();
        reused.clear();
        return string(reused);
      }
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    // Every '-' or digit goes to `integer`, which refuses fractions and exponents. Those numbers
    // are thus left to the general parser.
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    // The comma expression assigns the literal's value and then yields true.
    if (literal("true")) return out = true, true;
    if (literal("false")) return out = false, true;
    if (literal("null")) return out = nullptr, true;
    return false;
  }

  bool object(Json& out, int depth) {
    ++position_;  // '{'
    // `has_diverged` records whether the held members have stopped lining up with the keys read so
    // far. Once true, every further member is built fresh.
    bool has_diverged = !(reuse_ && out.is_object());
    if (has_diverged) out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::size_t index = 0;
    skip_whitespace();
    // An empty object still goes through `keep_first`, so a reused object loses all its earlier
    // members.
    if (take('}')) return keep_first(members, index, has_diverged);
    while (true) {
      key_.clear();
      if (!string(key_)) return false;
      skip_whitespace();
      if (!take(':')) return false;
      skip_whitespace();
      const auto slot = members.begin() + static_cast<std::ptrdiff_t>(index);
      if (!has_diverged && index < members.size() && slot->first == key_) {
        if (!value(slot->second, depth)) return false;
      } else {
        if (!has_diverged) {
          // At the first key that differs, the held members from this index on are dropped. For
          // example, with held {a,b,c} and text {a,x}, "a" is read in place, then "b" and "c" are
          // erased and "x" is added.
          members.erase(members.begin() + static_cast<std::ptrdiff_t>(index), members.end());
          has_diverged = true;
        }
        // Nested objects read their keys into `key_` too, so this key is moved out before its
        // value is read.
        std::string key = std::move(key_);  // the member's value may read keys of its own
        Json member;
        if (!value(member, depth)) return false;
        // A repeated key: which one the general parser keeps is its business.
        if (!out.emplace(std::move(key), std::move(member)).second) return false;
      }
      ++index;
      skip_whitespace();
      if (take('}')) return keep_first(members, index, has_diverged);
      if (!take(',')) return false;
      skip_whitespace();
    }
  }

  // Drops members an earlier read left beyond the `count` read now.
  static bool keep_first(Json::object_t& members, std::size_t count, bool has_diverged) {
    if (!has_diverged && count < members.size()) {
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(count), members.end());
    }
    return true;
  }

  bool array(Json& out, int depth) {
    ++position_;  // '['
    // Held elements are reused by position. Those beyond the new count are erased after the
    // closing bracket.
    if (!(reuse_ && out.is_array())) out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    std::size_t index = 0;
    skip_whitespace();
    // A leading or trailing comma fails, because `value` rejects ',' and ']'.
    while (!take(']')) {
      if (index > 0) {
        if (!take(',')) return false;
        skip_whitespace();
      }
      if (index < elements.size()) {
        if (!value(elements[index], depth)) return false;
      } else {
        Json element;
        if (!value(element, depth)) return false;
        elements.push_back(std::move(element));
      }
      ++index;
      skip_whitespace();
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(index), elements.end());
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  bool integer(Json& out) {
    const bool is_negative = take('-');
    const std::size_t first_digit = position_;
    std::uint64_t value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') value = value * 10 + (peek() - '0'), ++position_;
    const std::size_t digits = position_ - first_digit;
    if (digits == 0 || digits > kMaxIntegerDigits) return false;
    // Leading zeros such as "01" are refused, as JSON requires, while a lone "0" passes.
    if (digits > 1 && text_[first_digit] == '0') return false;
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    // The general parser makes non-negative integers unsigned and negative ones signed.
    if (is_negative) {
      // The magnitude is at most 18 digits, so the cast and the negation stay within std::int64_t.
      out = -static_cast<std::int64_t>(value);
    } else {
      out = value;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    // Exactly four hex digits are needed. For example, "00e9" yields 0xE9.
    if (text_.size() - position_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[position_++]);
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (at_end()) return false;
    const char c = text_[position_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
  bool multibyte(std::string& out) {
    const unsigned char lead = peek();
    std::size_t length = 0;
    // These bounds follow the UTF-8 standard. Leads 0xC0 and 0xC1 and a low second byte after 0xE0
    // or 0xF0 would be overlong forms. Second bytes above 0x9F after 0xED would encode surrogates.
    // Second bytes above 0x8F after 0xF4 would pass U+10FFFF.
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
      return false;
    }
    // The length is checked before any continuation byte is read, so truncated text cannot be read
    // past its end.
    if (text_.size() - position_ < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text_[position_ + i]);
      const unsigned char low = i == 1 ? second_low : 0x80;
      const unsigned char high = i == 1 ? second_high : 0xBF;
      if (byte < low || byte > high) return false;
    }
    out.append(text_.data() + position_, length);
    position_ += length;
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (true) {
      // Copy the run of plain bytes at once.
      const std::size_t run_start = position_;
      while (!at_end()) {
        const unsigned char c = peek();
        // A run stops at a quote, a backslash, a control byte or any non-ASCII byte. Each of these
        // is handled one at a time below.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++position_;
      }
      out.append(text_.data() + run_start, position_ - run_start);
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        ++position_;
        return true;
      }
      // Raw control bytes inside a string are refused, as JSON requires.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++position_;
        if (!escape(out)) return false;
      } else if (!multibyte(out)) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
  bool reuse_ = false;
  std::string key_;  // each key is read here first, so a matching key costs no allocation
};

}  // namespace

bool parse_event_data(std::string_view text, nlohmann::ordered_json& object) { return Scanner(text).document(object); }

bool parse_event_data_reusing(std::string_view text, nlohmann::ordered_json& object) {
  return Scanner(text, true).document_into(object);
}

}  // namespace provider_clients::openai
