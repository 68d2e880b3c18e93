/*
 * Checks StringFormatStrategy, which renders single-brace templates into message contents, and the
 * base strategy it derives from. extract_keys reports what the brace syntax names, even fields
 * such as positional, conversion-marked or attribute ones that format then refuses. Every render
 * failure must surface as one RizurodezValueError with a fixed message, the validation code, an
 * error_type debug entry and a kept cause. Defaults given at construction fill keys the call
 * leaves out, and extra contents are appended after the rendered text. A delegating subclass shows
 * that the base hooks raise not-implemented.
 */
#include <gtest/gtest.h>

#include <optional>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"

namespace {

using namespace vorn_rizurodez::prompt_builder::format_strategy;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using Keys = std::set<std::string>;

// Every failing case below must carry exactly this text, whatever went wrong inside the renderer.
constexpr std::string_view kStringRenderFailed =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";

// The rendered text is expected as the first content; at() throws std::out_of_range if format
// returned no contents, which gtest reports as a failure of the test.
std::string text_of(const std::vector<MessageContent>& contents) { return std::get<std::string>(contents.at(0)); }

TEST(StringFormatStrategyKeys, FollowTheSingleBraceSyntax) {
  struct Case {
    std::string tpl;
    Keys keys;
  };
  // Doubled braces are escapes and yield no key, even inside a third pair; anything after the
  // name, such as !r, :>5, attribute or index access, and surrounding spaces, stays part of the
  // key verbatim; a newline inside the braces or any unmatched single brace makes the whole
  // template yield no keys.
  const Case cases[] = {
      {"Hello {name}", {"name"}},
      {"{a} and {b}, then {a}", {"a", "b"}},
      {"{{name}}", {}},
      {"{{{name}}}", {}},
      {"{}", {""}},
      {"{0}", {"0"}},
      {"{name!r} {name:>5} {user.name} {items[0]}", {"name!r", "name:>5", "user.name", "items[0]"}},
      {"{ name }", {" name "}},
      {"{na\nme}", {}},
      {"a { b", {}},
      {"a } b", {}},
      {"{a}}", {}},
      {"{{a}", {}},
      {"", {}},
  };
  StringFormatStrategy strategy;
  for (const auto& c : cases) EXPECT_EQ(strategy.extract_keys(c.tpl), c.keys) << c.tpl;
  // An absent template has no keys rather than being an error, unlike format, which rejects
  // nullopt.
  EXPECT_EQ(strategy.extract_keys(std::nullopt), Keys{});
}

TEST(StringFormatStrategyRender, RendersFieldsAndLiteralBraces) {
  struct Case {
    std::string tpl;
    Json values;
    std::string expected;
  };
  // Values are looked up by the key verbatim, so '{ name }' needs the key ' name '. The number 3
  // renders as '3'. The !r and :>5 forms apply to the value of the bare name a, giving 'x' quoted
  // and 'x' right-aligned to width 5, so the entries keyed 'a!r' and 'a:>5' go unused, as do keys
  // absent from the template.
  const Case cases[] = {
      {"Hello {name}", {{"name", "Ana"}}, "Hello Ana"},
      {"{a} and {b}, then {a}", {{"a", "x"}, {"b", "y"}}, "x and y, then x"},
      {"{{name}}", Json::object(), "{name}"},
      {"{{name}}", {{"name", "Ana"}}, "{name}"},
      {"{ name }", {{" name ", "v"}}, "v"},
      {"[{a}]", {{"a", ""}}, "[]"},
      {"{n} items", {{"n", 3}}, "3 items"},
      {"{a}|{a!r}|{a:>5}", {{"a", "x"}, {"a!r", "unused"}, {"a:>5", "unused"}}, "x|'x'|    x"},
      {"{a} {other}", {{"a", "1"}, {"other", "2"}, {"unused", "3"}}, "1 2"},
      {"", Json::object(), ""},
  };
  StringFormatStrategy strategy;
  for (const auto& c : cases) EXPECT_EQ(text_of(strategy.format(c.tpl, c.values)), c.expected) << c.tpl;
}

TEST(StringFormatStrategyRender, FailuresBecomeOneValueError) {
  struct Case {
    std::optional<std::string> tpl;
    Json values;
  };
  // Each template either has a syntax the renderer rejects or lacks a value for a field; empty,
  // positional, conversion, attribute and index fields fail even though a value under that exact
  // key is given. An absent template fails too.
  const Case cases[] = {
      {"{{{name}}}", {{"name", "x"}}},
      {"{}", {{"", "x"}}},
      {"{0}", {{"0", "x"}}},
      {"{name!r}", {{"name!r", "x"}}},
      {"{user.name}", {{"user.name", "x"}}},
      {"{items[0]}", {{"items[0]", "x"}}},
      {"{na\nme}", {{"na\nme", "x"}}},
      {"a { b", Json::object()},
      {"a } b", Json::object()},
      {"{a}}", {{"a", "x"}}},
      {"{{a}", {{"a", "x"}}},
      {"Hello {name}", Json::object()},
      {std::nullopt, Json::object()},
  };
  StringFormatStrategy strategy;
  for (const auto& c : cases) {
    try {
      strategy.format(c.tpl, c.values);
      // Reaching here means format returned; an exception of another type escapes the catch and
      // fails the test as well.
      ADD_FAILURE() << "rendered: " << c.tpl.value_or("<absent>");
    } catch (const RizurodezValueError& error) {
      EXPECT_EQ(error.what(), kStringRenderFailed);
      EXPECT_EQ(error.code(), "VORN-INF-VALIDATION");
      // The underlying failure is kept both as the cause and as an error_type entry in the debug
      // info.
      EXPECT_TRUE(error.debug_info().contains("error_type")) << c.tpl.value_or("<absent>");
      EXPECT_TRUE(error.cause());
    }
  }
}

TEST(StringFormatStrategyRender, DefaultsYieldToGivenValues) {
  // Defaults only fill keys the call leaves out: name given as Ana wins over Default, tone falls
  // back to formal, and a key found in neither place still fails.
  StringFormatStrategy strategy(KeyDefaults{{"tone", "formal"}, {"name", "Default"}});
  EXPECT_EQ(text_of(strategy.format("{name}/{tone}", Json{{"name", "Ana"}})), "Ana/formal");
  // Called with the template alone, only the strategy's defaults supply values.
  EXPECT_EQ(text_of(strategy.format("{tone}")), "formal");
  EXPECT_THROW(strategy.format("{missing}"), RizurodezValueError);
}

TEST(StringFormatStrategyFormat, ExtraContentsFollowTheTextUnchanged) {
  StringFormatStrategy strategy;
  vorn_rizurodez::schema::Thinking thought{.id = "t1", .thinking = "hmm"};
  // The third argument lists contents appended after the rendered text, in order and unchanged,
  // whatever their alternative.
  auto contents = strategy.format("Q: {q}", Json{{"q", "why"}}, {thought, std::string("tail")});
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(std::get<std::string>(contents[0]), "Q: why");
  EXPECT_EQ(std::get<vorn_rizurodez::schema::Thinking>(contents[1]), thought);
  EXPECT_EQ(std::get<std::string>(contents[2]), "tail");
  // An empty template still produces its text content, so one extra content makes two.
  EXPECT_EQ(strategy.format("", Json::object(), {thought}).size(), 2u);
  EXPECT_EQ(strategy.format("x", Json::object(), {}).size(), 1u);
}

// A strategy that leaves its hooks to the base reaches the not-implemented bodies.
class DelegatingStrategy : public BasePromptFormattingStrategy {
 public:
  std::set<std::string> extract_keys(std::optional<std::string_view> t) const override {
    return BasePromptFormattingStrategy::extract_keys(t);
  }

 protected:
  std::string _render_template(std::optional<std::string_view> t, const Json& v) const override {
    return BasePromptFormattingStrategy::_render_template(t, v);
  }
};

TEST(BasePromptFormattingStrategy, BaseHooksAreNotImplemented) {
  DelegatingStrategy strategy;
  EXPECT_THROW(strategy.extract_keys("x"), RizurodezNotImplementedError);
  try {
    // format must let the base renderer's not-implemented error escape unchanged, with this
    // message.
    strategy.format("x");
    ADD_FAILURE();
  } catch (const RizurodezNotImplementedError& error) {
    EXPECT_STREQ(error.what(), "This functionality is not implemented. Override it in a subclass.");
  }
}

}  // namespace
