/*
 * Checks pystyle's JSON dumps and loads against fixture cases that hold an input and either the
 * expected output or the expected error text. Hand-written cases then cover non-finite floats,
 * invalid UTF-8, key order, number kinds, nesting depth and error positions. Fixture inputs are
 * built with Json::parse, and the result of dumps or loads is compared with the recorded string.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/json.hpp"

using pystyle::Json;

TEST(JsonDumps, MatchesHostByteForByte) {
  for (const auto& c : pystyle_test::load_fixture("dumps_cases.json")) {
    const Json value = Json::parse(c["input"].get<std::string>(), nullptr, true, false);
    pystyle::DumpOptions options;
    const auto& o = c["options"];
    // Only options present in a case override the DumpOptions defaults, so each case tests one
    // combination against the defaults.
    if (o.contains("indent")) options.indent = o["indent"].get<int>();
    if (o.contains("ensure_ascii")) options.ensure_ascii = o["ensure_ascii"].get<bool>();
    if (o.contains("sort_keys")) options.sort_keys = o["sort_keys"].get<bool>();
    if (o.contains("separators")) {
      // separators is a two-item array: the item separator first, then the key separator.
      options.item_separator = o["separators"][0].get<std::string>();
      options.key_separator = o["separators"][1].get<std::string>();
    }
    // The loop runs many cases, so the message shows the input and options of a failing one.
    EXPECT_EQ(pystyle::dumps(value, options), c["expected"].get<std::string>()) << c["input"] << " " << o.dump();
  }
}

TEST(JsonDumps, NonFiniteFloats) {
  const Json value = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(pystyle::dumps(value), "[NaN, Infinity, -Infinity]");
  // With allow_nan off, any non-finite value makes dumps throw invalid_argument instead of writing
  // NaN or Infinity.
  EXPECT_THROW(pystyle::dumps(value, {.allow_nan = false}), std::invalid_argument);
}

TEST(JsonDumps, InvalidUtf8BecomesReplacementCharacter) {
  // The byte \xff is not valid UTF-8, so it becomes U+FFFD. By default it is written as an escape;
  // with ensure_ascii off it is written as raw bytes.
  EXPECT_EQ(pystyle::dumps(Json(std::string("a\xff") + "b")), R"("a\ufffdb")");
  EXPECT_EQ(pystyle::dumps(Json(std::string("a\xff") + "b"), {.ensure_ascii = false}), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonLoads, MatchesHostValuesAndErrors) {
  for (const auto& c : pystyle_test::load_fixture("loads_cases.json")) {
    const std::string input = c["input"].get<std::string>();
    if (c.contains("value")) {
      // Cases with a value key must load, and the loaded value is compared through its dumps text,
      // so this check also depends on dumps.
      EXPECT_EQ(pystyle::dumps(pystyle::loads(input)), c["value"].get<std::string>()) << input;
      continue;
    }
    // Cases without value must fail with a JsonDecodeError whose message equals the error text.
    // Any other exception escapes and fails the test.
    try {
      const Json value = pystyle::loads(input);
      ADD_FAILURE() << "accepted " << input << " as " << value.dump();
    } catch (const pystyle::JsonDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>()) << input;
    }
  }
}

TEST(JsonLoads, KeepsOrderAndNumberKinds) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so it stays unsigned.
  // 123456789012345678901 exceeds it and falls back to a double.
  const Json value = pystyle::loads(R"({"z": 18446744073709551615, "a": -1, "m": 1.0, "big": 123456789012345678901})");
  // The first key being z shows that object keys keep input order rather than being sorted.
  EXPECT_EQ(value.begin().key(), "z");
  EXPECT_TRUE(value["z"].is_number_unsigned());
  EXPECT_TRUE(value["a"].is_number_integer());
  EXPECT_TRUE(value["m"].is_number_float());
  EXPECT_DOUBLE_EQ(value["big"].get<double>(), 123456789012345678901.0);
  // A lone high-surrogate escape decodes to U+FFFD, followed by the x.
  EXPECT_EQ(pystyle::loads(R"("\ud800x")").get<std::string>(), "\xEF\xBF\xBDx");
}

TEST(JsonLoads, RejectsBrokenUtf8AndDeepNesting) {
  EXPECT_THROW(pystyle::loads("\"a\xff\""), pystyle::JsonDecodeError);
  // Five thousand nested arrays must be rejected with a decode error rather than accepted.
  EXPECT_THROW(pystyle::loads(std::string(5000, '[') + std::string(5000, ']')), pystyle::JsonDecodeError);
  // In "ab\ncd" the newline is at 2 and position 4 is the d, so the line is 2 and the column is
  // 4-3+1 = 2; columns count from 1.
  const pystyle::JsonDecodeError error("Expecting value", "ab\ncd", 4);
  EXPECT_EQ(error.lineno(), 2u);
  EXPECT_EQ(error.colno(), 2u);
  EXPECT_EQ(error.pos(), 4u);
}
