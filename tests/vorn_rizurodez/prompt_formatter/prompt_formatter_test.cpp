/*
 * Checks the two text-only prompt formatters and the base class they share.
 * AgnosticPromptFormatter joins each message's texts with a content separator and the messages
 * with a message separator, while OpenAIPromptFormatter prefixes each message with its role label
 * and puts each message on its own line. Both drop every non-text content, yet a message left with
 * no texts still takes its slot. A delegating subclass shows that format reaches the base _format,
 * which raises not-implemented.
 */
#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/prompt_formatter/agnostic_prompt_formatter.hpp"
#include "vorn_rizurodez/prompt_formatter/openai_prompt_formatter.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"

namespace {

using namespace vorn_rizurodez::prompt_formatter;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::schema::Thinking;
using vorn_rizurodez::schema::ToolCall;
using Json = nlohmann::ordered_json;

// Two texts in each of the first two messages make the content separator visible, and the last
// single-text message shows it is not used there.
std::vector<Message> example_conversation() {
  return {Message::user({"Hello", "how are you?"}), Message::assistant({"I'm fine", "thank you!"}),
          Message::user("What is the capital of France?")};
}

TEST(PromptFormatters, WorkedExample) {
  const auto messages = example_conversation();
  EXPECT_EQ(AgnosticPromptFormatter("\n###\n", "---").format(messages),
            "Hello---how are you?\n###\nI'm fine---thank you!\n###\nWhat is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter("---").format(messages),
            "User: Hello---how are you?\nAssistant: I'm fine---thank you!\nUser: What is the capital of France?");
  EXPECT_EQ(AgnosticPromptFormatter().format(messages),
            "Hello\nhow are you?\nI'm fine\nthank you!\nWhat is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter().format(messages),
            "User: Hello\nhow are you?\nAssistant: I'm fine\nthank you!\nUser: What is the capital of France?");
  // One positional argument is the message separator.
  AgnosticPromptFormatter one("|");
  EXPECT_EQ(one.message_separator, "|");
  // The content separator keeps its default of a newline.
  EXPECT_EQ(one.content_separator, "\n");
}

TEST(PromptFormatters, OnlyTextContentsSurvive) {
  struct Case {
    std::vector<Message> messages;
    std::string agnostic;  // message separator "|", content separator "+"
    std::string labelled;  // content separator "+"
  };
  Thinking thought{.id = "t", .thinking = "hidden"};
  ToolCall call({.id = "c", .name = "f", .args = {{"x", 1}}});
  // A message left without texts still takes its place: it adds an empty part between message
  // separators, giving 'a||b', and a label with nothing after it in the labelled form. An empty
  // text is kept as a part, so '' and 'Hello' join to '+Hello'. Newlines inside a text are not
  // escaped, and the extra argument to Message::user never shows in the output.
  const Case cases[] = {
      {{}, "", ""},
      {{Message::user("solo")}, "solo", "User: solo"},
      {{Message::user({thought, call})}, "", "User: "},
      {{Message::user("a"), Message::assistant(thought), Message::user("b")}, "a||b", "User: a\nAssistant: \nUser: b"},
      {{Message::assistant(call), Message::user("b")}, "|b", "Assistant: \nUser: b"},
      {{Message::user({"", "Hello"})}, "+Hello", "User: +Hello"},
      {{Message::user({"x", thought, "y"})}, "x+y", "User: x+y"},
      {{Message::system("rules"), Message::user("q"), Message::user("q2")}, "rules|q|q2",
       "System: rules\nUser: q\nUser: q2"},
      {{Message::user("line1\nline2", Json{{"ignored", true}})}, "line1\nline2", "User: line1\nline2"},
  };
  // The agnostic formatter takes the message separator, then the content separator; the labelled
  // one takes only the content separator and always joins messages with a newline.
  AgnosticPromptFormatter agnostic("|", "+");
  OpenAIPromptFormatter labelled("+");
  for (const auto& c : cases) {
    EXPECT_EQ(agnostic.format(c.messages), c.agnostic);
    EXPECT_EQ(labelled.format(c.messages), c.labelled);
  }
}

// A formatter that leaves `_format` to the base.
class DelegatingFormatter : public BasePromptFormatter {
 protected:
  std::string _format(const FormattedPrompt& messages) const override { return BasePromptFormatter::_format(messages); }
};

TEST(PromptFormatters, BaseFormatIsNotImplemented) {
  try {
    // format must hand the messages to _format and let the base error escape with its code and
    // message.
    DelegatingFormatter().format(example_conversation());
    ADD_FAILURE();
  } catch (const RizurodezNotImplementedError& error) {
    EXPECT_EQ(error.code(), "VORN-INF-NOT-IMPLEMENTED");
    EXPECT_STREQ(error.what(), "This functionality is not implemented. Override it in a subclass.");
  }
}

}  // namespace
