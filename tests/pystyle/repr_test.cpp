/*
 * Tests pystyle::repr and str_of on fixture Json values and doubles, and repr on native values and
 * standard containers. It also tests ReprBuilder, which formats a record as a name followed by
 * named fields in call order.
 */
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/enumeration.hpp"
#include "pystyle/repr.hpp"

using pystyle::Json;

namespace {
// A string enum for the builder test; its repr shows both the member name and its value.
VORN_STRING_ENUM(MessageRole, (USER, "user"), (ASSISTANT, "assistant"))
}

TEST(Repr, JsonValuesMatchHost) {
  for (const auto& c : pystyle_test::load_fixture("repr_cases.json")) {
    const Json value = Json::parse(c["input"].get<std::string>());
    EXPECT_EQ(pystyle::repr(value), c["repr"].get<std::string>()) << c["input"];
    EXPECT_EQ(pystyle::str_of(value), c["str"].get<std::string>()) << c["input"];
  }
}

TEST(Repr, FloatsMatchHost) {
  for (const auto& c : pystyle_test::load_fixture("float_repr_cases.json")) {
    const std::string hex = c[0].get<std::string>();
    // nan is built with std::nan because the fixture gives it as a plain word; every other entry
    // goes through strtod.
    const double value = hex == "nan" ? std::nan("") : std::strtod(hex.c_str(), nullptr);
    EXPECT_EQ(pystyle::repr(value), c[1].get<std::string>()) << hex;
  }
}

TEST(Repr, NativeValuesAndContainers) {
  EXPECT_EQ(pystyle::repr(42), "42");
  EXPECT_EQ(pystyle::repr(true), "True");
  EXPECT_EQ(pystyle::repr(std::optional<int>()), "None");
  // A string holding a single quote is quoted with double quotes instead.
  EXPECT_EQ(pystyle::repr(std::vector<std::string>{"a", "b'"}), "['a', \"b'\"]");
  EXPECT_EQ(pystyle::repr(std::map<std::string, double>{{"x", 1.0}}), "{'x': 1.0}");
  // A one-element tuple keeps its trailing comma, while the empty tuple is just ().
  EXPECT_EQ(pystyle::repr(std::tuple<int>(1)), "(1,)");
  EXPECT_EQ(pystyle::repr(std::tuple<>()), "()");
  EXPECT_EQ(pystyle::repr(std::make_tuple(1, "a", 2.5)), "(1, 'a', 2.5)");
  // The invalid byte is shown as a \xff escape inside the quotes.
  EXPECT_EQ(pystyle::repr(std::string_view("bad \xff byte")), "'bad \\xff byte'");
}

TEST(Repr, RecordBuilder) {
  const std::string text = pystyle::ReprBuilder("Message")
                               .field("role", MessageRole::USER)
                               .field("contents", std::vector<std::string>{"hi"})
                               .field("metadata", Json::object())
                               .field("name", std::optional<std::string>())
                               .str();
  EXPECT_EQ(text, "Message(role=<MessageRole.USER: 'user'>, contents=['hi'], metadata={}, name=None)");
  // A builder with no fields still writes the empty parentheses.
  EXPECT_EQ(pystyle::ReprBuilder("Empty").str(), "Empty()");
}
