#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/json.hpp"

using pystyle::Json;

TEST(JsonDumps, MatchesHostByteForByte) {
  for (const auto& c : pystyle_test::load_fixture("dumps_cases.json")) {
    const Json value = Json::parse(c["input"].get<std::string>(), nullptr, true, false);
    pystyle::DumpOptions options;
    const auto& o = c["options"];
    if (o.contains("indent")) options.indent = o["indent"].get<int>();
    if (o.contains("ensure_ascii")) options.ensure_ascii = o["ensure_ascii"].get<bool>();
    if (o.contains("sort_keys")) options.sort_keys = o["sort_keys"].get<bool>();
    if (o.contains("separators")) {
      options.item_separator = o["separators"][0].get<std::string>();
      options.key_separator = o["separators"][1].get<std::string>();
    }
    EXPECT_EQ(pystyle::dumps(value, options), c["expected"].get<std::string>()) << c["input"] << " " << o.dump();
  }
}

TEST(JsonDumps, NonFiniteFloats) {
  const Json value = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(pystyle::dumps(value), "[NaN, Infinity, -Infinity]");
  EXPECT_THROW(pystyle::dumps(value, {.allow_nan = false}), std::invalid_argument);
}

TEST(JsonDumps, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(pystyle::dumps(Json(std::string("a\xff") + "b")), R"("a\ufffdb")");
  EXPECT_EQ(pystyle::dumps(Json(std::string("a\xff") + "b"), {.ensure_ascii = false}), "\"a\xEF\xBF\xBD" "b\"");
}
