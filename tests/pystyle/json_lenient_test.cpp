/*
 * Checks that loads_lenient recovers JSON from text a model might write. It strips code fences,
 * skips prose and brackets that hold no JSON, and accepts trailing or missing commas, single
 * quotes, Python literals, bare keys and comments. Input cut off partway is closed, dropping any
 * member left without a value. Text with no value to read gives nullopt instead of throwing.
 */
#include <gtest/gtest.h>

#include "pystyle/json.hpp"

using pystyle::Json;

TEST(JsonLenient, ReadsWhatModelsWrite) {
  struct Case {
    std::string text;
    std::string expected;  // compact JSON of the result
  };
  // A key with no value, or a half-written key, is dropped. A half-written literal such as tr is
  // completed. Numbers are normalized, so 3e2 becomes 300.0, +4 becomes 4, .5 becomes 0.5 and 007
  // becomes 7.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a":1})"},
      {"```json\n{\"a\": [1, 2]}\n```", R"({"a":[1,2]})"},
      {"Here you go:\n```\n[1, 2]\n```\nAnything else?", "[1,2]"},
      {"Sure! The answer is {\"ok\": true} as requested.", R"({"ok":true})"},
      {"{\"a\": 1, \"b\": [1, 2,],}", R"({"a":1,"b":[1,2]})"},
      {"{'name': 'it\\'s', 'n': None, 'flag': True, 'off': False}", R"({"name":"it's","n":null,"flag":true,"off":false})"},
      {"{name: \"x\", max_tokens: 10}", R"({"name":"x","max_tokens":10})"},
      {"{\n  // a comment\n  \"a\": 1, /* inline */ \"b\": 2 # trailing\n}", R"({"a":1,"b":2})"},
      {"{\"a\": \"cut off here", R"({"a":"cut off here"})"},
      {"{\"a\": [1, 2, {\"b\": tr", R"({"a":[1,2,{"b":true}]})"},
      {"{\"a\": 1, \"b\":", R"({"a":1})"},
      {"{\"a\": 1, \"b", R"({"a":1})"},
      {"[1.5, -2, 3e2, +4, .5, 007", "[1.5,-2,300.0,4,0.5,7]"},
      {"```json\n{\"steps\": [\"one\", \"two\"", R"({"steps":["one","two"]})"},
      {"see [note] then {\"x\": 1}", R"({"x":1})"},
      {"{\"s\": \"caf\\u00e9 \\ud83d\\ude00\"}", "{\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {"{\"a\": 1 \"b\": 2}", R"({"a":1,"b":2})"},
      {"  42  ", "42"},
  };
  for (const auto& c : cases) {
    const std::optional<Json> value = pystyle::loads_lenient(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    // dump() with no indent gives the compact form each expected string is written in.
    EXPECT_EQ(value->dump(), c.expected) << c.text;
  }
}

TEST(JsonLenient, NothingToReadGivesNullopt) {
  // A stray bracket in prose with no valid value after it, or mismatched brackets, yields nullopt
  // just as empty text does.
  for (const std::string text : {"", "no json here", "I cannot help with [that request.", "{ this is ] not }"}) {
    EXPECT_EQ(pystyle::loads_lenient(text), std::nullopt) << text;
  }
}
