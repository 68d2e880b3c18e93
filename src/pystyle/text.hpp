// The host's string methods on UTF-8 text, counted in code points.
//
//   pystyle::strip("\u00a0 hi\u3000\n");           // "hi" (the host's Unicode whitespace set)
//   pystyle::strip("xxhixx", "x");                 // "hi"
//   pystyle::length("héllo");                      // 5
//   pystyle::slice("héllo", -3);                   // "llo"
//   pystyle::split("  a  b ");                     // {"a", "b"}
//   pystyle::split("a,b,,c", ",", 2);              // {"a", "b", ",c"}
//   pystyle::to_int(" 1_000 ");                    // 1000
//   pystyle::to_float("-Infinity");                // -inf
//   pystyle::truthy(Json::array());                // false
//
// Case mapping (`upper`, `lower`) changes ASCII letters only; other characters are kept.
// `to_int` and `to_float` read decimal digits of any script, as the host does, and throw
// std::invalid_argument with the host's messages; `to_int` throws std::out_of_range beyond
// 64 bits, where the host would give a larger integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pystyle {

using Json = nlohmann::ordered_json;

std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// With a set of characters (code points) instead of whitespace.
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view lstrip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);

// The host's str.isspace(): not empty and whitespace only.
bool isspace(std::string_view text);
bool is_space_code_point(char32_t cp);

std::size_t length(std::string_view text);
// text[start:stop:step] with the host's clamping and negative indices; step 0 throws
// std::invalid_argument("slice step cannot be zero").
std::string slice(std::string_view text, std::optional<std::int64_t> start, std::optional<std::int64_t> stop = std::nullopt,
                  std::int64_t step = 1);

std::string upper(std::string_view text);
std::string lower(std::string_view text);

// str.split() without a separator: runs of whitespace split, ends are dropped.
std::vector<std::string> split(std::string_view text, std::int64_t maxsplit = -1);
// str.split(sep, maxsplit); an empty separator throws std::invalid_argument("empty separator").
std::vector<std::string> split(std::string_view text, std::string_view sep, std::int64_t maxsplit = -1);
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

inline bool startswith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool endswith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
// str.replace(old, new, count); an empty `old` inserts `new` around every character.
std::string replace(std::string_view text, std::string_view old, std::string_view replacement, std::int64_t count = -1);

// int(text) and float(text) of the host.
std::int64_t to_int(std::string_view text);
double to_float(std::string_view text);

// The host's truth value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace pystyle
