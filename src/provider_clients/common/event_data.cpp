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

#include "provider_clients/common/json_scan.hpp"
#include "provider_clients/common/utf8_scan.hpp"
#include "pystyle/unicode_tables.hpp"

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

[[gnu::always_inline]] inline std::uint64_t load_word(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}
// The high bit of each byte of the word that ends a plain run (a quote, a backslash, a
// control character or a byte of a multi-byte sequence), exact up to the lowest such byte.
[[gnu::always_inline]] inline std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
  return (word & highs) | below_space | zero_bytes(word ^ ('"' * ones)) | zero_bytes(word ^ ('\\' * ones));
}
// Where the run of plain bytes from `p` ends: the first quote, backslash, control character
// or byte of a multi-byte sequence, or `end`.
[[gnu::always_inline]] inline const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a quote, a backslash, or (compared as signed bytes) a control
  // character or a byte of 0x80 and above.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t special = special_bytes(load_word(p));
    // The lowest flagged byte is exact (the flags above it may not be).
    if (special != 0) return p + (__builtin_ctzll(special) >> 3);
    p += 8;
  }
  while (p != end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// One escape, `p` just past its backslash: where the escape ends, or nullptr when it is not
// well formed. Its text is appended to `out` unless `out` is null (checked only).
const char* escape_end(const char* p, const char* end, std::string* out) {
  if (p == end) return nullptr;
  char plain = 0;
  switch (*p++) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return nullptr;
  }
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return p;
  }
  const auto hex4 = [&p, end](std::uint32_t& unit) {
    if (end - p < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(*p++);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  std::uint32_t unit = 0;
  if (!hex4(unit)) return nullptr;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return nullptr;  // a low surrogate alone
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    std::uint32_t low = 0;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
    p += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return nullptr;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) pystyle::detail::append_utf8(*out, static_cast<char32_t>(unit));
  return p;
}

// One well-formed UTF-8 sequence of two to four bytes at `p`: where it ends, or nullptr.
// Copied as it is to `out` unless `out` is null.
const char* multibyte_end(const char* p, const char* end, std::string* out) {
  const char* const sequence_end = utf8_sequence_end(p, end);
  if (sequence_end != nullptr && out != nullptr) out->append(p, sequence_end);
  return sequence_end;
}

// The rest of a string, `p` just past its opening quote: where it ends (past the closing
// quote), or nullptr when it is not well formed. Its unescaped text is appended to `out`
// unless `out` is null.
[[gnu::always_inline]] inline const char* string_end(const char* p, const char* end, std::string* out) {
  while (true) {
    const char* const run_end = plain_run_end(p, end);
    if (out != nullptr) out->append(p, static_cast<std::size_t>(run_end - p));
    p = run_end;
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    p = c == '\\' ? escape_end(p + 1, end, out) : multibyte_end(p, end, out);
    if (p == nullptr) return nullptr;
  }
}

struct Number {
  bool is_float = false;
  bool is_negative = false;
  std::uint64_t magnitude = 0;  // an integer's
  double real = 0;              // a number with a fraction or an exponent
};

[[gnu::always_inline]] inline bool is_json_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the JSON grammar writes it, from `p`: where it ends, or nullptr. Integers of
// up to 18 digits; a number with a fraction or an exponent is read as the general parser
// reads it (the nearest double), and refused when it is out of the double's range (the
// general parser's error or rounding to zero decides then).
[[gnu::always_inline]] inline const char* number_end(const char* p, const char* end, Number& number) {
  const char* const first = p;
  number.is_negative = p != end && *p == '-';
  if (number.is_negative) ++p;
  const char* const first_digit = p;
  number.magnitude = 0;
  while (p != end && is_json_digit(*p)) number.magnitude = number.magnitude * 10 + static_cast<std::uint64_t>(*p++ - '0');
  const std::ptrdiff_t digits = p - first_digit;
  if (digits == 0) return nullptr;
  if (digits > 1 && *first_digit == '0') return nullptr;
  number.is_float = false;
  const auto take_digits = [&p, end] {
    const char* const from = p;
    while (p != end && is_json_digit(*p)) ++p;
    return p != from;
  };
  if (p != end && *p == '.') {
    ++p;
    if (!take_digits()) return nullptr;
    number.is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!take_digits()) return nullptr;
    number.is_float = true;
  }
  if (!number.is_float) return digits <= static_cast<std::ptrdiff_t>(kMaxIntegerDigits) ? p : nullptr;
  const auto [parsed_end, error] = std::from_chars(first, p, number.real);
  return error == std::errc() && parsed_end == p && std::isfinite(number.real) ? p : nullptr;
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

 private:
  // The small steps are forced inline: in a merged (unity) unit the compiler's inlining
  // budget runs out and would leave each byte's test a call.
  [[gnu::always_inline]] bool at_end() const { return position_ >= text_.size(); }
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

  bool number_token(Number& number) {
    const char* const data = text_.data();
    const char* const next = number_end(data + position_, data + text_.size(), number);
    if (next == nullptr) return false;
    position_ = static_cast<std::size_t>(next - data);
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* const data = text_.data();
    const char* const next = string_end(data + position_, data + text_.size(), &out);
    if (next == nullptr) return false;
    position_ = static_cast<std::size_t>(next - data);
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  bool reuse_ = false;
  std::string key_;  // each key is read here first, so a matching key costs no allocation
  std::vector<std::pair<std::string, Json>> members_;  // members of the objects being read
};

[[gnu::always_inline]] inline const char* skip_whitespace(const char* p, const char* end) {
  // Event data mostly has none: one comparison rules out every byte above the space.
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_whitespace(*p)) ++p;
  return p;
}

[[gnu::always_inline]] inline const char* literal_end(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

// A value other than an object, from `p` (which may be `end`), checked as the builder reads
// it: where it ends, or nullptr. `depth` counts as the builder counts it.
const char* skimmed_value_end(const char* p, const char* end, int depth) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"': return string_end(p + 1, end, nullptr);
    case '[': {
      if (depth >= kMaxDepth) return nullptr;
      p = skip_whitespace(p + 1, end);
      if (p != end && *p == ']') return p + 1;
      while (true) {
        p = skimmed_value_end(p, end, depth + 1);
        if (p == nullptr) return nullptr;
        p = skip_whitespace(p, end);
        if (p == end) return nullptr;
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = skip_whitespace(p + 1, end);
      }
    }
    case 't': return literal_end(p, end, "true");
    case 'f': return literal_end(p, end, "false");
    case 'n': return literal_end(p, end, "null");
    default: {
      Number number;
      return number_end(p, end, number);
    }
  }
}

// The field reader: the builder's grammar, read without building anything, over plain
// pointers (kept in registers, where a scanner's members would be reloaded after every
// call). A member that is an object is refused (the caller builds the event then), so
// that only the top level's keys need remembering.
bool read_fields(std::string_view text, EventFields& fields) {
  fields.type = EventMember::absent;
  fields.delta = EventMember::absent;
  const char* p = text.data();
  const char* const end = p + text.size();
  p = skip_whitespace(p, end);
  if (p == end || *p != '{') return false;
  p = skip_whitespace(p + 1, end);
  if (p != end && *p == '}') return skip_whitespace(p + 1, end) == end;
  std::size_t key_count = 0;
  std::uint64_t key_lengths = 0;  // bit n: a key of length n (modulo 64) was seen
  while (true) {
    // A key: its text as it stands is its unescaped text, unless it holds an escape (left to
    // the builder).
    if (p == end || *p != '"') return false;
    const char* const key_start = ++p;
    while (true) {
      p = plain_run_end(p, end);
      if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
      p = multibyte_end(p, end, nullptr);
      if (p == nullptr) return false;
    }
    if (p == end || *p != '"') return false;
    const std::string_view key(key_start, static_cast<std::size_t>(p - key_start));
    ++p;
    // Keys of an event mostly differ in length: only a length seen before needs the comparisons.
    const std::uint64_t length_bit = std::uint64_t{1} << (key.size() & 63);
    if ((key_lengths & length_bit) != 0) {
      for (std::size_t i = 0; i < key_count; ++i) {
        if (same_text(fields.keys[i], key)) return false;
      }
    }
    key_lengths |= length_bit;
    if (key_count == fields.keys.size()) fields.keys.emplace_back();
    fields.keys[key_count++] = key;

    p = skip_whitespace(p, end);
    if (p == end || *p != ':') return false;
    p = skip_whitespace(p + 1, end);
    if (p == end) return false;

    EventMember* kind = nullptr;
    std::string* kept_text = nullptr;
    if (same_text(key, std::string_view("type", 4))) {
      kind = &fields.type;
      kept_text = &fields.type_text;
    } else if (same_text(key, std::string_view("delta", 5))) {
      kind = &fields.delta;
      kept_text = &fields.delta_text;
    }
    if (*p == '"') {
      if (kept_text != nullptr) kept_text->clear();
      p = string_end(p + 1, end, kept_text);
      if (p == nullptr) return false;
      if (kind != nullptr) *kind = EventMember::text;
    } else {
      const bool is_null = *p == 'n';
      p = skimmed_value_end(p, end, 1);
      if (p == nullptr) return false;
      if (kind != nullptr) *kind = is_null ? EventMember::null : EventMember::other;
    }

    p = skip_whitespace(p, end);
    if (p == end) return false;
    if (*p == '}') break;
    if (*p != ',') return false;
    p = skip_whitespace(p + 1, end);
  }
  return skip_whitespace(p + 1, end) == end;
}

}  // namespace

bool parse_event_data(std::string_view text, nlohmann::ordered_json& object) { return Scanner(text).document(object); }

bool parse_event_data_reusing(std::string_view text, nlohmann::ordered_json& object) {
  return Scanner(text, true).document_into(object);
}

bool read_event_fields(std::string_view text, EventFields& fields) { return read_fields(text, fields); }

namespace json_scan {

const char* string_end(const char* p, const char* end, std::string* out) { return provider_clients::string_end(p, end, out); }

const char* unescaped_string_end(const char* p, const char* end) {
  while (true) {
    p = plain_run_end(p, end);
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x80) return nullptr;  // a backslash or a control character
    p = multibyte_end(p, end, nullptr);
    if (p == nullptr) return nullptr;
  }
}

const char* number_end(const char* p, const char* end, Number& number) {
  provider_clients::Number read;
  const char* const next = provider_clients::number_end(p, end, read);
  number = Number{.is_float = read.is_float, .is_negative = read.is_negative, .magnitude = read.magnitude, .real = read.real};
  return next;
}

}  // namespace json_scan

}  // namespace provider_clients
