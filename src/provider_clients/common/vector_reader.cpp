#include "provider_clients/common/vector_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "provider_clients/common/event_data.hpp"

namespace provider_clients {

namespace vector_reader_detail {

using Json = nlohmann::ordered_json;

// Deeper replies are left to the general parser.
constexpr int kMaxVectorReplyDepth = 64;

[[gnu::always_inline]] inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
[[gnu::always_inline]] inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks a reply once: the vectors of the named members go into `vectors`, and the text
// between them, with each vector replaced by its position, into `rest`, which the general
// (or the strict event) reader then builds. The walk checks the structure of the whole text
// and the grammar of every number it reads itself; strings and other scalars are only
// skipped here and checked when `rest` is read.
class VectorScanner {
 public:
  VectorScanner(std::string_view text, std::initializer_list<std::string_view> members,
                std::vector<std::vector<float>>& vectors, bool base64_strings)
      : text_(text), members_(members), vectors_(vectors), base64_strings_(base64_strings) {}

  bool run(bool root_is_vectors) {
    skip_space();
    if (root_is_vectors && at('[') && try_vectors()) {
      // read apart
    } else if (!value(0)) {
      return false;
    }
    skip_space();
    if (pos_ != text_.size() || has_unread_number_) return false;
    rest_.append(text_.substr(copied_from_));
    return true;
  }

  std::string& rest() { return rest_; }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool value(int depth) {
    if (depth > kMaxVectorReplyDepth || pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return skip_string(nullptr);
      default:
        return skip_scalar();
    }
  }

  bool object(int depth) {
    ++pos_;  // '{'
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    while (true) {
      bool has_escape = false;
      const std::size_t key_start = pos_ + 1;
      if (!at('"') || !skip_string(&has_escape)) return false;
      // A key written with escapes could name a vector member in disguise; the general
      // parser reads such replies.
      if (has_escape) return false;
      const std::string_view key = text_.substr(key_start, pos_ - 1 - key_start);
      skip_space();
      if (!at(':')) return false;
      ++pos_;
      skip_space();
      if (is_vector_member(key)) {
        if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) return false;
        if (base64_strings_ && at('"')) {
          if (!base64_vector()) return false;
        } else if (!(at('[') && try_vectors()) && !value(depth)) {
          return false;
        }
      } else if (!value(depth)) {
        return false;
      }
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        continue;
      }
      if (!at('}')) return false;
      ++pos_;
      return true;
    }
  }

  bool array(int depth) {
    ++pos_;  // '['
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      return true;
    }
  }

  // Past the closing quote; escapes are only stepped over. Long strings (Base64 vectors
  // that are not read apart, say) are searched with memchr rather than byte by byte.
  bool skip_string(bool* has_escape) {
    ++pos_;  // '"'
    while (pos_ < text_.size()) {
      const char* begin = text_.data() + pos_;
      const std::size_t left = text_.size() - pos_;
      const auto* quote = static_cast<const char*>(std::memchr(begin, '"', left));
      if (!quote) return false;
      const auto* escape = static_cast<const char*>(std::memchr(begin, '\\', static_cast<std::size_t>(quote - begin)));
      if (!escape) {
        pos_ += static_cast<std::size_t>(quote - begin) + 1;
        return true;
      }
      if (has_escape) *has_escape = true;
      pos_ += static_cast<std::size_t>(escape - begin) + 2;
    }
    return false;
  }

  // Numbers and the literals, checked later by the reader of `rest`.
  bool skip_scalar() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E') {
        ++pos_;
      } else {
        break;
      }
    }
    return pos_ > start;
  }

  bool is_vector_member(std::string_view key) const {
    for (std::string_view member : members_) {
      if (member == key) return true;
    }
    return false;
  }

  // At '"': a Base64 float32 vector (no escapes), stored as one vector.
  bool base64_vector() {
    const std::size_t start = pos_;
    const char* begin = text_.data() + pos_ + 1;
    const auto* quote = static_cast<const char*>(std::memchr(begin, '"', text_.size() - pos_ - 1));
    if (!quote) return false;
    std::vector<float>& out = vectors_.emplace_back();
    if (!decode_float32_base64(std::string_view(begin, static_cast<std::size_t>(quote - begin)), out) || out.empty()) {
      return false;
    }
    pos_ = static_cast<std::size_t>(quote - text_.data()) + 1;
    rest_.append(text_.substr(copied_from_, start - copied_from_));
    rest_ += std::to_string(vectors_.size() - 1);
    copied_from_ = pos_;
    return true;
  }

  // At '[': a non-empty array of numbers, or a non-empty array of such arrays. On success
  // the vectors are stored and `rest` gets their positions; otherwise nothing changes.
  bool try_vectors() {
    const std::size_t start = pos_;
    const std::size_t stored = vectors_.size();
    std::size_t look = pos_ + 1;
    while (look < text_.size() && is_json_space(text_[look])) ++look;
    bool ok = false;
    std::string positions;
    if (look < text_.size() && text_[look] == '[') {
      ++pos_;
      positions = "[";
      while (true) {
        skip_space();
        if (!at('[') || !number_array()) break;
        if (positions.size() > 1) positions += ',';
        positions += std::to_string(vectors_.size() - 1);
        skip_space();
        if (at(',')) {
          ++pos_;
          continue;
        }
        if (at(']')) {
          ++pos_;
          ok = true;
        }
        break;
      }
      positions += ']';
    } else {
      ok = number_array();
      positions = std::to_string(vectors_.size() - 1);
    }
    if (!ok) {
      pos_ = start;
      vectors_.resize(stored);
      return false;
    }
    rest_.append(text_.substr(copied_from_, start - copied_from_));
    rest_ += positions;
    copied_from_ = pos_;
    return true;
  }

  // At '[': a non-empty array of numbers, stored as one vector.
  bool number_array() {
    ++pos_;  // '['
    std::vector<float>& out = vectors_.emplace_back();
    while (true) {
      skip_space();
      double number = 0;
      if (!read_number(number)) return false;
      out.push_back(static_cast<float>(number));
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      return true;
    }
  }

  // One JSON number (its grammar checked here), read to the nearest double. Numbers of at
  // most 15 significant digits whose decimal exponent is within ±22 are exact in a double
  // and so is the power of ten, so one multiplication or division rounds them correctly
  // (Clinger's fast path), which is nearly every number an embedding reply holds; the rest
  // go to std::from_chars, and those beyond its range to strtod, as the general parser reads
  // them: too small is zero (or the nearest subnormal), too large is refused.
  //
  // A number of the grammar that cannot be read this way sends the whole reply to the
  // general parser (`has_unread_number_`), rather than leaving its array as JSON: an array
  // of numbers alone under a vector member must always be read apart, or it could not be
  // told from a list of positions.
  bool read_number(double& number) {
    const char* const begin = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const char* p = begin;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p >= end) return false;
    std::uint64_t mantissa = 0;
    int digits = 0;  // significant digits taken into the mantissa
    int exponent = 0;
    auto take = [&mantissa, &digits](char c) {
      if (mantissa != 0 || c != '0') ++digits;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    };
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && is_digit(*p) && digits < 18) take(*p++);
      // Digits beyond what the mantissa holds: the fast path does not apply.
      if (p < end && is_digit(*p)) digits = 99;
      while (p < end && is_digit(*p)) ++p;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) {
        if (digits < 18) {
          take(*p);
          --exponent;
        } else {
          digits = 99;
        }
        ++p;
      }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool exponent_negative = false;
      if (p < end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
      if (p >= end || !is_digit(*p)) return false;
      int written = 0;
      while (p < end && is_digit(*p)) {
        if (written < 10000) written = written * 10 + (*p - '0');
        ++p;
      }
      exponent += exponent_negative ? -written : written;
    }
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool is_integer = std::find_if(begin, p, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == p;
    if (digits <= 15 && exponent >= -22 && exponent <= 22) {
      const auto value = static_cast<double>(mantissa);
      const double magnitude = exponent < 0 ? value / kPowersOfTen[-exponent] : value * kPowersOfTen[exponent];
      // The general parser reads "-0" as the integer 0.
      number = negative && !(is_integer && mantissa == 0) ? -magnitude : magnitude;
    } else if (!read_long_number(begin, p, number)) {
      has_unread_number_ = true;
      return false;
    }
    pos_ = static_cast<std::size_t>(p - text_.data());
    return true;
  }

  static bool read_long_number(const char* begin, const char* end, double& number) {
    const auto [parsed_end, error] = std::from_chars(begin, end, number);
    if (error == std::errc()) return parsed_end == end;
    if (error != std::errc::result_out_of_range) return false;
    const std::string token(begin, end);
    char* token_end = nullptr;
    const double read = std::strtod(token.c_str(), &token_end);
    if (token_end != token.c_str() + token.size() || !std::isfinite(read)) return false;
    number = read;
    return true;
  }

  std::string_view text_;
  std::initializer_list<std::string_view> members_;
  std::vector<std::vector<float>>& vectors_;
  bool base64_strings_ = false;
  bool has_unread_number_ = false;
  std::size_t pos_ = 0;
  std::size_t copied_from_ = 0;
  std::string rest_;
};

bool convert_numbers(const Json& value, std::vector<float>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const Json& number : value) {
    if (!number.is_number()) return false;
    out.push_back(static_cast<float>(number.get<double>()));
  }
  return true;
}

}  // namespace vector_reader_detail

bool read_vector_reply(std::string_view text, std::initializer_list<std::string_view> vector_members,
                       VectorReply& reply, bool root_is_vectors, bool base64_strings) {
  VectorReply out;
  vector_reader_detail::VectorScanner scanner(text, vector_members, out.vectors, base64_strings);
  if (!scanner.run(root_is_vectors)) return false;
  const std::string& rest = scanner.rest();
  if (!parse_event_data(rest, out.json)) {
    out.json = VectorReply::Json::parse(rest, nullptr, false);
    if (out.json.is_discarded()) return false;
  }
  out.vectors_apart = true;
  reply = std::move(out);
  return true;
}

bool VectorReply::take_vector(const Json& value, Vector& out) {
  if (vectors_apart && value.is_number_unsigned()) {
    const auto position = value.get<std::uint64_t>();
    // Every vector read apart has at least one number, so an empty one was taken before.
    if (position >= vectors.size() || vectors[position].empty()) return false;
    out = std::move(vectors[position]);
    vectors[position] = Vector();
    return true;
  }
  // On the fast road a named member's array of numbers is a list of positions: a list of
  // vectors, not one vector.
  if (vectors_apart && value.is_array() && !value.empty()) return false;
  return vector_reader_detail::convert_numbers(value, out);
}

bool VectorReply::take_vectors(const Json& value, std::vector<Vector>& out) {
  if (!value.is_array()) return false;
  // On the fast road a list read apart is all positions, and an array that stayed JSON
  // holds none (numbers alone are always read apart): a number beside other elements is a
  // malformed element, refused as the general road refuses it, not another item's vector.
  const bool is_positions = vectors_apart && !value.empty() &&
                            std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_number_unsigned(); });
  if (is_positions) {
    // Every position is checked before any vector is taken, so a refused list takes none.
    for (const Json& element : value) {
      const auto position = element.get<std::uint64_t>();
      if (position >= vectors.size() || vectors[position].empty()) return false;
    }
  }
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    Vector vector;
    if (is_positions ? !take_vector(element, vector) : !vector_reader_detail::convert_numbers(element, vector)) {
      return false;
    }
    out.push_back(std::move(vector));
  }
  return true;
}

}  // namespace provider_clients
