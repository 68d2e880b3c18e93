/*
 * Tests pystyle's string helpers against fixture tables: strip, split, splitlines, slice, to_int
 * and to_float. It also checks replace, join, case mapping and truthiness directly. Each fixture
 * section is an array of rows, with the input text first and then the expected result of each call
 * in a fixed column order. A row's columns must therefore line up with the order of calls in its
 * loop.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"

using pystyle::Json;

namespace {
std::optional<std::int64_t> index_of(const Json& j) {
  // A null bound becomes nullopt, meaning that slice index is omitted.
  return j.is_null() ? std::nullopt : std::optional<std::int64_t>(j.get<std::int64_t>());
}
std::vector<std::string> strings(const Json& j) { return j.get<std::vector<std::string>>(); }
}  // namespace

TEST(Text, StripSplitSliceMatchHost) {
  const Json cases = pystyle_test::load_fixture("text_cases.json");
  for (const auto& c : cases["strip"]) {
    const std::string t = c[0].get<std::string>();
    EXPECT_EQ(pystyle::strip(t), c[1].get<std::string>()) << pystyle::repr(t);
    EXPECT_EQ(pystyle::lstrip(t), c[2].get<std::string>()) << pystyle::repr(t);
    EXPECT_EQ(pystyle::rstrip(t), c[3].get<std::string>()) << pystyle::repr(t);
    // Column 4 strips any of the characters x, comma and newline from both ends.
    EXPECT_EQ(pystyle::strip(t, "x,\n"), c[4].get<std::string>()) << pystyle::repr(t);
    EXPECT_EQ(pystyle::isspace(t), c[5].get<bool>()) << pystyle::repr(t);
    EXPECT_EQ(pystyle::length(t), c[6].get<std::size_t>()) << pystyle::repr(t);
  }
  for (const auto& c : cases["split"]) {
    const std::string t = c[0].get<std::string>();
    EXPECT_EQ(pystyle::split(t), strings(c[1])) << pystyle::repr(t);
    // A count of 1 allows at most one split.
    EXPECT_EQ(pystyle::split(t, 1), strings(c[2])) << pystyle::repr(t);
    EXPECT_EQ(pystyle::split(t, ","), strings(c[3])) << pystyle::repr(t);
    EXPECT_EQ(pystyle::split(t, ",", 1), strings(c[4])) << pystyle::repr(t);
    // A two-space separator splits on that exact run rather than on any whitespace.
    EXPECT_EQ(pystyle::split(t, "  "), strings(c[5])) << pystyle::repr(t);
  }
  for (const auto& c : cases["splitlines"]) {
    const std::string t = c[0].get<std::string>();
    EXPECT_EQ(pystyle::splitlines(t), strings(c[1])) << pystyle::repr(t);
    // With true, each line keeps its line ending.
    EXPECT_EQ(pystyle::splitlines(t, true), strings(c[2])) << pystyle::repr(t);
  }
  for (const auto& c : cases["slice"]) {
    const std::string t = c[0].get<std::string>();
    // The row columns are start, stop, step and the expected text; start and stop may be null.
    EXPECT_EQ(pystyle::slice(t, index_of(c[1]), index_of(c[2]), c[3].get<std::int64_t>()), c[4].get<std::string>())
        << pystyle::repr(t) << " " << c.dump();
  }
}

TEST(Text, NumbersMatchHost) {
  const Json cases = pystyle_test::load_fixture("text_cases.json");
  for (const auto& c : cases["int"]) {
    const std::string t = c[0].get<std::string>();
    // A null error column means the text must parse to column 1. Otherwise to_int must throw
    // invalid_argument with exactly that message.
    if (c[2].is_null()) {
      EXPECT_EQ(pystyle::to_int(t), c[1].get<std::int64_t>()) << pystyle::repr(t);
      continue;
    }
    try {
      // to_int runs while the failure message is built, so a throw skips ADD_FAILURE and lands in
      // the catch.
      ADD_FAILURE() << pystyle::repr(t) << " read as " << pystyle::to_int(t);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c[2].get<std::string>());
    }
  }
  for (const auto& c : cases["float"]) {
    const std::string t = c[0].get<std::string>();
    if (c[2].is_null()) {
      // Floats are compared through repr, so values like NaN can be checked as text.
      EXPECT_EQ(pystyle::repr(pystyle::to_float(t)), c[1].get<std::string>()) << pystyle::repr(t);
      continue;
    }
    try {
      ADD_FAILURE() << pystyle::repr(t) << " read as " << pystyle::to_float(t);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c[2].get<std::string>());
    }
  }
  // One past the largest int64 value throws out_of_range, not invalid_argument.
  EXPECT_THROW(pystyle::to_int("9223372036854775808"), std::out_of_range);
}

TEST(Text, ReplaceJoinCaseAndErrors) {
  EXPECT_EQ(pystyle::replace("aaa", "a", "b", 2), "bba");
  // An empty old string inserts the new text between characters, and the two-byte UTF-8 sequence
  // stays whole.
  EXPECT_EQ(pystyle::replace("h\xC3\xA9", "", "-"), "-h-\xC3\xA9-");
  EXPECT_EQ(pystyle::replace("abc", "x", "y"), "abc");
  EXPECT_EQ(pystyle::join({"a", "b", "c"}, ", "), "a, b, c");
  // Only ASCII letters change case; the multibyte sequences pass through unchanged.
  EXPECT_EQ(pystyle::upper("ab\xC3\xA9z"), "AB\xC3\xA9Z");
  EXPECT_EQ(pystyle::lower("AB\xC3\x89Z"), "ab\xC3\x89z");
  // An empty separator and a zero step are both rejected with invalid_argument.
  EXPECT_THROW(pystyle::split("a", ""), std::invalid_argument);
  EXPECT_THROW(pystyle::slice("a", 0, 1, 0), std::invalid_argument);
  // The invalid bytes at both ends are not whitespace, so nothing is stripped.
  EXPECT_EQ(pystyle::strip(std::string_view("\xff a \xff")), "\xff a \xff");
}

TEST(Text, Truthiness) {
  // Each text goes through loads. NaN is accepted as input and counts as true, as does the largest
  // unsigned value.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"0", false},  {"0.0", false}, {"-0.0", false}, {"\"\"", false},
      {"[]", false},   {"{}", false},    {"true", true}, {"1", true},    {"0.5", true},   {"\" \"", true},
      {"[0]", true},   {"{\"a\": null}", true}, {"NaN", true}, {"18446744073709551615", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pystyle::truthy(pystyle::loads(text)), expected) << text;
}
