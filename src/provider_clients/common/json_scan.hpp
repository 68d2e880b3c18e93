#pragma once
// The steps the strict reader of event data (event_data.hpp) is made of, for readers that
// take the few members they need out of a reply's text without building its JSON. Each step
// accepts exactly what the strict reader accepts at that point, so a reader made of them
// takes only text the strict reader (and so the general parser) would take too.
//
//   const char* p = json_scan::skip_whitespace(text.data(), end);
//   std::string text;
//   p = json_scan::string_end(p + 1, end, &text);   // past the closing quote; nullptr: refused
//   json_scan::Number number;
//   p = json_scan::number_end(p, end, number);      // integers of up to 18 digits, finite doubles
//
// A step returns where what it read ends, or nullptr when the text is not what it reads (or
// is something the strict reader leaves to the general parser, such as an integer of more
// than 18 digits).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace provider_clients::json_scan {

// Deeper values are left to the general parser (the object being read counts as the first level).
inline constexpr int kMaxDepth = 16;

inline const char* skip_whitespace(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
    ++p;
  }
  return p;
}

// The rest of a string, `p` just past its opening quote: where it ends (past the closing
// quote). Its unescaped text is appended to `out` unless `out` is null.
const char* string_end(const char* p, const char* end, std::string* out);

// The same for a string without escapes (a key, mostly): nullptr also when it holds one.
const char* unescaped_string_end(const char* p, const char* end);

struct Number {
  bool is_float = false;
  bool is_negative = false;
  std::uint64_t magnitude = 0;  // an integer's
  double real = 0;              // a number with a fraction or an exponent
};

// A number from `p`: integers of up to 18 digits, numbers with a fraction or an exponent read
// to the nearest double as the general parser reads them (refused when out of range).
const char* number_end(const char* p, const char* end, Number& number);

// "true", "false" or "null" at `p`: past the word.
inline const char* literal_end(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

}  // namespace provider_clients::json_scan
