/*
 * Tests PromptBuilder, which builds a message list from optional system and user templates, a
 * history, extra contents, key defaults and a history formatter. Construction collects the keys
 * each template reads into prompt_key_set. format checks that every key has a given value or a
 * default before it looks at the history, and warns about keys no template uses. It then emits the
 * rendered system message, the history, and a user message whose contents are the rendered user
 * text followed by the extra contents. Other tests cover the refusals: no template, bad history,
 * missing keys and unreadable Jinja templates.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/prompt_builder.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"
#include "support/error_message.hpp"

namespace {

using namespace vorn_rizurodez::prompt_builder;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::MessageRole;
using vorn_rizurodez::schema::Thinking;

// Builds a content vector from plain strings, for comparing a message's contents.
std::vector<MessageContent> texts(std::initializer_list<std::string> items) {
  return std::vector<MessageContent>(items.begin(), items.end());
}

TEST(PromptBuilder, OrdersSystemHistoryAndUserWithExtraContents) {
  PromptBuilder builder({.system_template = "You speak {language}.", .user_template = "Q: {question}"});
  // The keys of both templates are gathered at construction.
  EXPECT_EQ(builder.prompt_key_set, (std::set<std::string>{"language", "question"}));
  Thinking extra{.id = "t", .thinking = "note"};
  std::vector<Message> history = {Message::user("hi"), Message::assistant("hello")};

  auto messages = builder.format(history, {extra}, Json{{"language", "French"}, {"question", "why?"}});
  // Four messages: one system message, two history messages and one user message.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, MessageRole::SYSTEM);
  EXPECT_EQ(messages[0].contents, texts({"You speak French."}));
  EXPECT_EQ(messages[1], history[0]);
  EXPECT_EQ(messages[2], history[1]);
  EXPECT_EQ(messages[3].role, MessageRole::USER);
  // The rendered user text comes first, then each extra content in order.
  ASSERT_EQ(messages[3].contents.size(), 2u);
  EXPECT_EQ(std::get<std::string>(messages[3].contents[0]), "Q: why?");
  EXPECT_EQ(std::get<Thinking>(messages[3].contents[1]), extra);
}

TEST(PromptBuilder, SingleTemplateBuilders) {
  // The Json-only overload formats with no history and no extra contents.
  PromptBuilder user_only({.user_template = "{query}"});
  auto messages = user_only.format(Json{{"query", "weather"}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, MessageRole::USER);
  EXPECT_EQ(messages[0].contents, texts({"weather"}));

  // Only a system template: extra contents are not used, history follows the system message.
  PromptBuilder system_only({.system_template = "Be brief."});
  std::vector<Message> history = {Message::user("a"), Message::assistant("b")};
  messages = system_only.format(history, {std::string("ignored")}, Json::object());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].contents, texts({"Be brief."}));
  EXPECT_EQ(messages[2], history[1]);

  // A template that renders to nothing still gives its message.
  PromptBuilder blank({.user_template = "{x}"});
  EXPECT_EQ(blank.format(Json{{"x", ""}}).at(0).contents, texts({""}));
}

TEST(PromptBuilder, RefusesTwoEmptyTemplatesWhateverTheEnvironment) {
  const std::string message =
      "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.";
  // The template check comes before the environment is parsed, so a bogus environment still gets
  // the template message.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { PromptBuilder b({}); }), message);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { PromptBuilder b({.use_jinja = true, .jinja_env = Json("bogus")}); }), message);
  // A template of blanks is a template.
  EXPECT_NO_THROW(PromptBuilder({.user_template = "  "}));
  // Without use_jinja the environment is not looked at.
  EXPECT_NO_THROW(PromptBuilder({.user_template = "{a}", .jinja_env = Json("bogus")}));
}

TEST(PromptBuilder, MissingKeysRaiseAndExtraKeysWarn) {
  PromptBuilder builder({.system_template = "{tone}", .user_template = "{topic} {detail}",
                         .key_defaults = KeyDefaults{{"tone", "calm"}, {"unused_default", "x"}}});
  // Missing keys are listed sorted, quoted, inside braces. tone is not missing because a default
  // covers it.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { builder.format(Json{{"detail", "d"}}); }),
            "Missing required keys: {'topic'}. Provide values for the missing keys and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { builder.format(Json::object()); }),
            "Missing required keys: {'detail', 'topic'}. Provide values for the missing keys and retry.");

  // Records log messages so the warning can be checked.
  vorn_test::LogCapture logs;
  auto messages = builder.format(Json{{"topic", "t"}, {"detail", "d"}, {"stray", 1}});
  EXPECT_EQ(messages.at(0).contents, texts({"calm"}));
  EXPECT_EQ(messages.at(1).contents, texts({"t d"}));
  // The warning names given keys and defaults that no template reads, sorted, in one message.
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "PromptBuilder"),
            std::vector<std::string>{"Ignoring extra keys: {'stray', 'unused_default'}"});

  // The key check comes before the history is looked at, and a failed call logs nothing.
  logs.clear();
  // A one-message history would be refused on its own, yet the missing-key message is the one
  // raised.
  std::vector<Message> bad_history = {Message::user("only one")};
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { builder.format(bad_history, {}, Json{{"stray", 1}}); }),
            "Missing required keys: {'detail', 'topic'}. Provide values for the missing keys and retry.");
  EXPECT_TRUE(logs.messages(LogLevel::WARNING).empty());
}

TEST(PromptBuilder, DefaultsFillKeysAndGivenValuesWin) {
  PromptBuilder builder({.user_template = "{greeting}, {name}", .key_defaults = KeyDefaults{{"greeting", "Hi"}}});
  // A default fills an absent key, and a given value replaces it.
  EXPECT_EQ(builder.format(Json{{"name", "Ana"}}).at(0).contents, texts({"Hi, Ana"}));
  EXPECT_EQ(builder.format(Json{{"name", "Ana"}, {"greeting", "Yo"}}).at(0).contents, texts({"Yo, Ana"}));
}

TEST(PromptBuilder, ChecksHistory) {
  PromptBuilder builder({.user_template = "x"});
  const auto u = Message::user("u");
  const auto a = Message::assistant("a");
  const auto s = Message::system("s");
  const std::string odd_prefix = "History must contain an even number of messages. Invalid history: [";
  const std::string alternate_prefix =
      "History roles must alternate between user and assistant messages. Invalid history: [";
  struct Case {
    std::vector<Message> history;
    std::string prefix;
  };
  // The count is checked first: {u, a, u} reports the odd count, not the alternation. Alternation
  // needs user at even positions and assistant at odd ones. A system message in the history is
  // refused.
  const Case cases[] = {
      {{u, a, u}, odd_prefix},
      {{a, u}, alternate_prefix},
      {{u, a, u, u}, alternate_prefix},
      {{s, u}, alternate_prefix},
  };
  for (const auto& c : cases) {
    std::string got = vorn_test::message_of<RizurodezValueError>([&] { builder.format(c.history, {}, Json::object()); });
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    // Each message includes the offending history, written with Message::to_string.
    EXPECT_NE(got.find(u.to_string()), std::string::npos) << got;
  }
  // An empty history and no history both give only the user message.
  EXPECT_EQ(builder.format(std::vector<Message>{}, {}, Json::object()).size(), 1u);
  EXPECT_EQ(builder.format(std::nullopt, {}, Json::object()).size(), 1u);
}

TEST(PromptBuilder, HistoryFormatterWrapsEarlierTurns) {
  std::vector<Message> history = {Message::user("q"), Message::assistant("r")};
  // prefix_user_message is added before the user's history text, and suffix_assistant_message
  // after the assistant's.
  PromptBuilder from_map({.user_template = "now",
                          .history_formatter = Json{{"prefix_user_message", "<u>"}, {"suffix_assistant_message", "</a>"}}});
  auto messages = from_map.format(history, {}, Json::object());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].contents, texts({"<u>q"}));
  EXPECT_EQ(messages[1].contents, texts({"r</a>"}));

  PromptBuilder empty_map({.user_template = "now", .history_formatter = Json::object()});
  // An empty map gives the default formatter, which leaves history messages unchanged.
  EXPECT_EQ(empty_map.history_formatter, HistoryFormatter{});
  EXPECT_EQ(empty_map.format(history, {}, Json::object())[0], history[0]);
}

TEST(PromptBuilder, JinjaStrategyBuilder) {
  PromptBuilder builder({.system_template = "{% for r in rules %}- {r}\n{% endfor %}",
                         .user_template = "{% for i in range(2) %}{q}{% endfor %}",
                         .use_jinja = true});
  // With use_jinja, loop variables and range are not keys; only rules and q are read from the
  // values.
  EXPECT_EQ(builder.prompt_key_set, (std::set<std::string>{"rules", "q"}));
  auto messages = builder.format(Json{{"rules", {"a", "b"}}, {"q", "?"}});
  EXPECT_EQ(messages.at(0).contents, texts({"- a\n- b\n"}));
  // The system loop renders each rule on its own line, and the user loop repeats q twice.
  EXPECT_EQ(messages.at(1).contents, texts({"??"}));
  // A template whose keys cannot be read fails the construction.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { PromptBuilder b({.system_template = "{% if %}", .use_jinja = true}); }),
            "Failed to extract keys from the Jinja template. Check the template syntax and retry.");
}

}  // namespace
