#include "provider_clients/common/event_data.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace provider_clients {

namespace {

using Json = nlohmann::ordered_json;

// Integers of up to 18 digits fit every integer type the general parser picks, so they
// can never overflow into its error path (or into a floating-point value).
constexpr std::size_t kMaxIntegerDigits = 18;

// Deeper values (no event has them) are left to the general parser.
constexpr int kMaxDepth = 16;

[[gnu::always_inline]] inline bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string copies as they are: no quote, backslash, control character or byte of a
// multi-byte sequence.
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kPlainByte = plain_bytes();

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    if (!value(out, 0)) return false;
    skip_whitespace();
    return position_ == text_.size();
  }

  // The whole text: one object, whitespace around it.
  bool document(Json& out) {
    skip_whitespace();
    if (at_end() || text_[position_] != '{') return false;
    Json result;
    if (!value(result, 0)) return false;
    skip_whitespace();
    if (position_ != text_.size()) return false;
    out = std::move(result);
    return true;
  }

  // The same grammar, read without building anything: one object whose members are
  // scalars or lists (of lists) of scalars. A member that is an object is refused (the
  // caller builds the event then), so that only the top level's keys need remembering.
  bool fields_document(EventFields& fields) {
    scratch_ = &fields.scratch;
    fields.type = EventMember::absent;
    fields.delta = EventMember::absent;
    skip_whitespace();
    if (!take('{')) return false;
    skip_whitespace();
    std::size_t key_count = 0;
    std::uint64_t key_lengths = 0;  // bit n: a key of length n (modulo 64) was seen
    if (!take('}')) {
      while (true) {
        std::string_view key;
        if (!skip_string(&key)) return false;
        // Keys of an event mostly differ in length: only a length seen before needs the
        // comparisons.
        const std::uint64_t length_bit = std::uint64_t{1} << (key.size() & 63);
        if ((key_lengths & length_bit) != 0) {
          for (std::size_t i = 0; i < key_count; ++i) {
            if (same_text(fields.keys[i], key)) return false;
          }
        }
        key_lengths |= length_bit;
        if (key_count == fields.keys.size()) fields.keys.emplace_back();
        fields.keys[key_count++] = key;
        skip_whitespace();
        if (!take(':')) return false;
        skip_whitespace();
        EventMember* kind = nullptr;
        std::string* text = nullptr;
        if (same_text(key, std::string_view("type", 4))) {
          kind = &fields.type;
          text = &fields.type_text;
        } else if (same_text(key, std::string_view("delta", 5))) {
          kind = &fields.delta;
          text = &fields.delta_text;
        }
        if (at_end()) return false;
        if (text_[position_] == '"') {
          if (text == nullptr) {
            if (!skip_string()) return false;
          } else {
            text->clear();
            if (!string(*text)) return false;
            *kind = EventMember::text;
          }
        } else if (literal("null")) {
          if (kind != nullptr) *kind = EventMember::null;
        } else {
          if (!skim(1)) return false;
          if (kind != nullptr) *kind = EventMember::other;
        }
        skip_whitespace();
        if (take('}')) break;
        if (!take(',')) return false;
        skip_whitespace();
      }
    }
    skip_whitespace();
    return position_ == text_.size();
  }

 private:
  // A value other than an object, checked as `value` would read it (depth as there).
  bool skim(int depth) {
    if (at_end()) return false;
    const char c = text_[position_];
    if (c == '[') {
      if (depth >= kMaxDepth) return false;
      ++position_;
      skip_whitespace();
      if (take(']')) return true;
      while (true) {
        if (!skim(depth + 1)) return false;
        skip_whitespace();
        if (take(']')) return true;
        if (!take(',')) return false;
        skip_whitespace();
      }
    }
    if (c == '"') return skip_string();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number number;
      return number_token(number);
    }
    return literal("true") || literal("false") || literal("null");
  }

  // The small steps are forced inline: in a merged (unity) unit the compiler's inlining
  // budget runs out and would leave each byte's test a call.
  [[gnu::always_inline]] bool at_end() const { return position_ >= text_.size(); }
  [[gnu::always_inline]] unsigned char peek() const { return static_cast<unsigned char>(text_[position_]); }
  [[gnu::always_inline]] bool take(char c) {
    if (at_end() || text_[position_] != c) return false;
    ++position_;
    return true;
  }
  [[gnu::always_inline]] void skip_whitespace() {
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
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    if (literal("true")) return out = true, true;
    if (literal("false")) return out = false, true;
    if (literal("null")) return out = nullptr, true;
    return false;
  }

  bool object(Json& out, int depth) {
    if (reuse_) return object_in_place(out, depth);
    ++position_;  // '{'
    out = Json::object();
    skip_whitespace();
    if (take('}')) return true;
    // Members gather on a stack shared by the nested objects and move into the object at
    // its end, in one allocation: the object's keys are const, so growing it member by
    // member would copy every key at each growth.
    const std::size_t first = members_.size();
    while (true) {
      std::string key;
      if (!string(key)) return false;
      // A repeated key: which one the general parser keeps is its business.
      for (std::size_t i = first; i < members_.size(); ++i) {
        if (same_text(members_[i].first, key)) return false;
      }
      skip_whitespace();
      if (!take(':')) return false;
      skip_whitespace();
      Json member;  // not read in place: nested objects grow the stack
      if (!value(member, depth)) return false;
      members_.emplace_back(std::move(key), std::move(member));
      skip_whitespace();
      if (take('}')) break;
      if (!take(',')) return false;
      skip_whitespace();
    }
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(members_.size() - first);
    for (std::size_t i = first; i < members_.size(); ++i) {
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(first);
    return true;
  }

  // Reads into the object `out` holds where its members agree with the text's (the same
  // keys in the same order); from the first difference on, members are read anew.
  bool object_in_place(Json& out, int depth) {
    ++position_;  // '{'
    bool has_diverged = !(reuse_ && out.is_object());
    if (has_diverged) out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::size_t index = 0;
    skip_whitespace();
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
          members.erase(members.begin() + static_cast<std::ptrdiff_t>(index), members.end());
          has_diverged = true;
        }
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
    if (!(reuse_ && out.is_array())) out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    std::size_t index = 0;
    skip_whitespace();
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
    if (text_.size() - position_ < word.size() || std::memcmp(text_.data() + position_, word.data(), word.size()) != 0) {
      return false;
    }
    position_ += word.size();
    return true;
  }

  bool integer(Json& out) {
    Number number;
    if (!number_token(number)) return false;
    if (number.is_float) {
      out = number.real;
    } else if (number.is_negative) {
      // The general parser makes non-negative integers unsigned and negative ones signed.
      out = -static_cast<std::int64_t>(number.magnitude);
    } else {
      out = number.magnitude;
    }
    return true;
  }

  struct Number {
    bool is_float = false;
    bool is_negative = false;
    std::uint64_t magnitude = 0;  // an integer's
    double real = 0;              // a number with a fraction or an exponent
  };

  // A number as the JSON grammar writes it. Integers of up to 18 digits; a number with a
  // fraction or an exponent is read as the general parser reads it (the nearest double),
  // and refused when it is out of the double's range (the general parser's error or
  // rounding to zero decides then).
  bool number_token(Number& number) {
    const std::size_t start = position_;
    number.is_negative = take('-');
    const std::size_t first_digit = position_;
    number.magnitude = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') number.magnitude = number.magnitude * 10 + (peek() - '0'), ++position_;
    const std::size_t digits = position_ - first_digit;
    if (digits == 0) return false;
    if (digits > 1 && text_[first_digit] == '0') return false;
    number.is_float = false;
    if (!at_end() && peek() == '.') {
      ++position_;
      if (!take_digits()) return false;
      number.is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++position_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++position_;
      if (!take_digits()) return false;
      number.is_float = true;
    }
    if (!number.is_float) return digits <= kMaxIntegerDigits;
    const char* const first = text_.data() + start;
    const char* const last = text_.data() + position_;
    const auto [end, error] = std::from_chars(first, last, number.real);
    return error == std::errc() && end == last && std::isfinite(number.real);
  }

  bool take_digits() {
    const std::size_t first = position_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
    return position_ != first;
  }

  bool hex4(std::uint32_t& out) {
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
      const std::size_t end = plain_run_end(position_);
      out.append(text_.data() + position_, end - position_);
      position_ = end;
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++position_;
        if (!escape(out)) return false;
      } else if (!multibyte(out)) {
        return false;
      }
    }
  }

  // A string checked as `string` reads it, nothing kept. With `raw_key`, the string must
  // hold no escape (false otherwise, for the caller to build the event) and `raw_key` is
  // then its text as it stands, which is its unescaped text.
  bool skip_string(std::string_view* raw_key = nullptr) {
    if (!take('"')) return false;
    const std::size_t start = position_;
    scratch_->clear();
    while (true) {
      position_ = plain_run_end(position_);
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        if (raw_key != nullptr) *raw_key = std::string_view(text_.data() + start, position_ - start);
        ++position_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (raw_key != nullptr) return false;
        ++position_;
        if (!escape(*scratch_)) return false;
      } else if (!multibyte(*scratch_)) {
        return false;
      }
    }
  }

  // Where the run of plain bytes from `from` ends: eight bytes at a time, then the rest.
  [[gnu::always_inline]] std::size_t plain_run_end(std::size_t from) const {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time: a quote, a backslash, or (compared as signed bytes) a
    // control character or a byte of 0x80 and above.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (size - from >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      from += 16;
    }
#endif
    while (size - from >= 8) {
      const std::uint64_t special = special_bytes(load_word(data + from));
      // The lowest flagged byte is exact (the flags above it may not be).
      if (special != 0) return from + static_cast<std::size_t>(__builtin_ctzll(special) >> 3);
      from += 8;
    }
    while (from < size && kPlainByte[static_cast<unsigned char>(data[from])]) ++from;
    return from;
  }

  [[gnu::always_inline]] static std::uint64_t load_word(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
  // The high bit of each byte of the word that ends a plain run (a quote, a backslash, a
  // control character or a byte of a multi-byte sequence), exact up to the lowest such byte.
  [[gnu::always_inline]] static std::uint64_t special_bytes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
    return (word & highs) | below_space | zero_bytes(word ^ ('"' * ones)) | zero_bytes(word ^ ('\\' * ones));
  }

  std::string_view text_;
  std::size_t position_ = 0;
  bool reuse_ = false;
  std::string key_;  // each key is read here first, so a matching key costs no allocation
  std::string* scratch_ = nullptr;  // texts read only to check them (the caller's, reused)
  std::vector<std::pair<std::string, Json>> members_;  // members of the objects being read
};

}  // namespace

bool parse_event_data(std::string_view text, nlohmann::ordered_json& object) { return Scanner(text).document(object); }

bool parse_event_data_reusing(std::string_view text, nlohmann::ordered_json& object) {
  return Scanner(text, true).document_into(object);
}

bool read_event_fields(std::string_view text, EventFields& fields) { return Scanner(text).fields_document(fields); }

}  // namespace provider_clients
