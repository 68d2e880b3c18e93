#pragma once
// Text helpers with the host's semantics: code-point indexing, whitespace, case mapping,
// the repr of floats and strings, and its JSON writer.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {
class BigInt;
}

namespace jinja::text {

namespace detail {
// The `N` bytes at `p` as one unsigned word (memcpy: no alignment needed, one load).
template <class Word>
[[gnu::always_inline]] inline Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the `n` bytes of `a` and `b` are equal, 4 <= n <= 16: the first and the last
// word of each compared (overlapping when `n` is no multiple of the word).
[[gnu::always_inline]] inline bool same_short(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    return ((load_word<std::uint64_t>(a) ^ load_word<std::uint64_t>(b)) |
            (load_word<std::uint64_t>(a + n - 8) ^ load_word<std::uint64_t>(b + n - 8))) == 0;
  }
  return ((load_word<std::uint32_t>(a) ^ load_word<std::uint32_t>(b)) |
          (load_word<std::uint32_t>(a + n - 4) ^ load_word<std::uint32_t>(b + n - 4))) == 0;
}
}  // namespace detail

// Equality for the short texts the evaluator compares on every access (names, dict keys,
// operators): most pairs differ in length, and a name that matches is a few bytes long,
// compared a word at a time without a call into the C library.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 4) return detail::same_short(a.data(), b.data(), n);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void append_utf8(std::string& out, char32_t cp);
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
std::size_t length(std::string_view s);  // code points
bool is_ascii(std::string_view s);

bool is_space(char32_t c);
char32_t to_upper(char32_t c);
char32_t to_lower(char32_t c);
bool is_alpha(char32_t c);
bool is_digit(char32_t c);
bool is_cased_upper(char32_t c);
bool is_cased_lower(char32_t c);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// str.strip / lstrip / rstrip; `chars` empty means whitespace.
std::string strip(std::string_view s, bool left, bool right, const std::string* chars = nullptr);

// Position of `needle` in `haystack` from `from`, or npos; linear in the haystack however
// the two repeat themselves (the host's text search is too).
std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from = 0);

std::string float_repr(double f);
// Decimal digits of an integer; ValueError past the host's 4300 digits, as Jinja2 meets it.
std::string integer_repr(const BigInt& i);
std::string string_repr(std::string_view s);

struct JsonStyle {
  bool ensure_ascii = true;
  bool html_safe = false;  // \u003c etc. for < > & '
  int indent = -1;         // < 0: single line
  std::string indent_text;
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
};
void json_string(std::string& out, std::string_view s, const JsonStyle& style);

}  // namespace jinja::text
