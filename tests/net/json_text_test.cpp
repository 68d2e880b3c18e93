/*
 * Checks that json_text gives exactly the text of Json::dump, and that Request::json puts that
 * same text in the request body. The values cover every kind of JSON value and the edge cases that
 * serialisers often differ on. It also checks that values dump refuses make json_text throw the
 * same type_error with the same message.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/json_text.hpp"

namespace {

using vorn_net::Json;

// The request body text must be the general serialiser's, byte for byte, whatever the value.
TEST(JsonText, IsWhatDumpGivesForEveryKindOfValue) {
  // The NUL case is built from std::string(1, '\0') because a NUL inside a string literal would
  // end the string there.
  const Json cases[] = {
      nullptr,
      true,
      Json::object(),
      Json::array(),
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.5,
      1.0,
      -0.0,
      1e300,
      2.5e-8,
      std::numeric_limits<double>::infinity(),
      "",
      "plain text",
      "quote \" backslash \\ slash / tab \t newline \n return \r",
      std::string("controls \x01\x1f\b\f and DEL \x7f and NUL ") + std::string(1, '\0'),
      "caf\xc3\xa9, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\xa6\x84",
      Json::binary({1, 2, 3}, 7),
      {{"model", "gpt-4.1"},
       {"input", {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "Hi\n\"there\""}}}}}}},
       {"temperature", 0.7},
       {"stream", false},
       {"max_output_tokens", 256},
       {"metadata", {{"caf\xc3\xa9", "na\xc3\xafve"}, {"empty", Json::object()}, {"none", nullptr}}},
       {"tools", Json::array({Json::array({1, 2.25, "x"}), Json::object()})}},
  };
  for (const Json& value : cases) {
    EXPECT_EQ(vorn_net::json_text(value), value.dump()) << value.dump();
    EXPECT_EQ(vorn_net::Request::json("POST", "http://127.0.0.1/", value).body, value.dump());
  }
}

TEST(JsonText, TextThatIsNotUtf8FailsAsDumpDoes) {
  for (const Json& value : {Json("bad \xff byte"), Json({{"key", "x\xc3"}}), Json({{"bad\xfe key", 1}})}) {
    // expected stays empty unless dump throws, and the ASSERT_FALSE below stops the case if dump
    // accepted the value, so an empty message never passes as a match.
    std::string expected;
    try {
      value.dump();
    } catch (const Json::type_error& error) {
      expected = error.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
      vorn_net::json_text(value);
      // This is reached only when json_text returned instead of throwing.
      ADD_FAILURE() << "no error for " << expected;
    } catch (const Json::type_error& error) {
      // what() gives a char pointer, so it is wrapped in std::string to compare the text rather
      // than the addresses.
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
}

}  // namespace
