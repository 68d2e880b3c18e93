// Message validation, the system-message split, content dispatch and merging of tool results.

#include <gtest/gtest.h>

#include "support/scripted_invoker.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace {

using Json = nlohmann::ordered_json;

using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::schema::MessageRole;
using vorn_rizurodez::schema::Thinking;
using vorn_rizurodez::schema::ToolCall;
using vorn_rizurodez::schema::ToolResult;
using vorn_test::LMInvokerTestPeer;
using vorn_test::ScriptedInvoker;

// Builds an inline attachment with fixed data and filename, so only the MIME type varies between
// cases. The cases show image/png accepted, font/ttf rejected as the unsupported "font" family,
// and application/pdf and text/plain accepted.
std::shared_ptr<Attachment> file(std::string mime_type) {
  return std::make_shared<Attachment>(Attachment::Options{.data = "abc", .filename = "f", .mime_type = std::move(mime_type)});
}

// Builds a URL attachment. The default invoker accepts no URL attachment family, so validation
// rejects it whatever its MIME type.
std::shared_ptr<Attachment> url_file(std::string mime_type) {
  return std::make_shared<vorn_rizurodez::schema::URLAttachment>(
      vorn_rizurodez::schema::URLAttachment::Options{.url = "https://example.com/x", .mime_type = std::move(mime_type)});
}

// Builds an uploaded attachment tagged with the given provider. The default invoker accepts OPENAI
// and rejects ANTHROPIC with a provider-mismatch error.
std::shared_ptr<Attachment> uploaded(vorn_rizurodez::schema::ModelProvider provider) {
  return std::make_shared<vorn_rizurodez::schema::UploadedAttachment>(
      vorn_rizurodez::schema::UploadedAttachment::Options{.id = "file-1", .provider = provider, .mime_type = "image/png"});
}

ToolCall tool_call() { return ToolCall({.id = "c", .name = "t"}); }

// One table row: a list of messages and the exact error text that validation must raise for it.
struct ValidationCase {
  const char* name;
  std::vector<Message> messages;
  std::string expected;  // empty: valid
};

class Validation : public testing::TestWithParam<ValidationCase> {};

// Passes when an empty expected text meets no exception. Otherwise validation must throw
// RizurodezValueError whose what() equals the expected text exactly, and returning normally fails
// the test.
TEST_P(Validation, FirstFailureGivesItsMessage) {
  auto invoker = ScriptedInvoker::make();
  LMInvokerTestPeer peer(*invoker);
  const auto& c = GetParam();
  if (c.expected.empty()) {
    EXPECT_NO_THROW(peer.validate_messages(c.messages));
    return;
  }
  try {
    peer.validate_messages(c.messages);
    FAIL() << "expected " << c.expected;
  } catch (const RizurodezValueError& error) {
    EXPECT_EQ(std::string(error.what()), c.expected);
  }
}

// The role error is built as prefix, quoted role name, suffix; for example kRole + "'user'" +
// kRoleEnd for a tool call in a user message.
const std::string kRole = "This content type is not supported in ";
const std::string kRoleEnd = " messages. Move the content to a message with a supported role.";

// Each case becomes a test named after its name field. OnlyFirstBadMessageReported shows that
// validation stops at the first failing message. ValidConversation shows that a system message
// after a user message, thinking with a tool call from the assistant, and a user tool result all
// pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    testing::Values(
        ValidationCase{"Empty", {},
                       "Messages cannot be empty. Invalid messages: []. Provide at least one message and retry."},
        ValidationCase{"NoContents", {Message::user(std::vector<vorn_rizurodez::schema::MessageContent>{})},
                       "Message contents cannot be empty. Invalid message: Message(role=<MessageRole.USER: 'user'>, "
                       "contents=[], metadata={}). Add content to the message and retry."},
        ValidationCase{"SystemWithTwoTexts", {Message::system({"a", "b"})},
                       "System message must be a single string. Invalid system message: ['a', 'b']. Provide a single "
                       "string as the system message and retry."},
        ValidationCase{"ToolResultFromAssistant", {Message::assistant(ToolResult{.id = "c", .output = "o"})},
                       kRole + "'assistant'" + kRoleEnd},
        ValidationCase{"ToolCallFromUser", {Message::user(tool_call())}, kRole + "'user'" + kRoleEnd},
        ValidationCase{"ThinkingFromUser", {Message::user(Thinking{.thinking = "hm"})}, kRole + "'user'" + kRoleEnd},
        ValidationCase{"AttachmentFromAssistant", {Message::assistant(file("image/png"))}, kRole + "'assistant'" + kRoleEnd},
        ValidationCase{"OnlyFirstBadMessageReported",
                       {Message::user(tool_call()), Message::assistant(ToolResult{.id = "c", .output = "o"})},
                       kRole + "'user'" + kRoleEnd},
        ValidationCase{"FontIsNoSupportedFamily", {Message::user(file("font/ttf"))},
                       "Unsupported attachment type: font. Supported types: document, image. Use a supported "
                       "attachment type and retry."},
        ValidationCase{"UrlAttachmentsUnsupported", {Message::user(url_file("image/png"))},
                       "Unsupported URL attachment type: image. Supported types: None. Use a supported URL attachment "
                       "type and retry."},
        ValidationCase{"UploadedElsewhere", {Message::user(uploaded(vorn_rizurodez::schema::ModelProvider::ANTHROPIC))},
                       "Uploaded attachment with provider type 'anthropic' is not supported by this model. Upload the "
                       "attachment with the same provider as the model and retry."},
        ValidationCase{"ValidConversation",
                       {Message::user("hi"), Message::system("late system"), Message::user(file("application/pdf")),
                        Message::user(file("text/plain")), Message::assistant({Thinking{.thinking = "hm"}, tool_call()}),
                        Message::user(ToolResult{.id = "c", .output = "o"}),
                        Message::user(uploaded(vorn_rizurodez::schema::ModelProvider::OPENAI))},
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Setting supports_assistant_attachments lets an assistant message carry an image. A font
// attachment is still rejected, so the flag lifts only the role rule and not the attachment family
// check.
TEST(Validation, AssistantAttachmentsFollowTheProviderFlag) {
  auto traits = ScriptedInvoker::default_traits();
  traits.supports_assistant_attachments = true;
  auto invoker = ScriptedInvoker::make({}, traits);
  LMInvokerTestPeer peer(*invoker);
  EXPECT_NO_THROW(peer.validate_messages({Message::assistant(file("image/png"))}));
  EXPECT_THROW(peer.validate_messages({Message::assistant(file("font/ttf"))}), RizurodezValueError);
}

// A system message at the front is removed and returned as the instruction. A system message that
// is the only message becomes a user message with the same text and no instruction. A system
// message anywhere else leaves the list as it was, also with no instruction.
TEST(SystemMessage, SeparationCases) {
  auto invoker = ScriptedInvoker::make();
  LMInvokerTestPeer peer(*invoker);
  auto [rest, instruction] = peer.separate_system_message({Message::system("S"), Message::user("U")});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], Message::user("U"));
  EXPECT_EQ(instruction, "S");

  auto [alone, none] = peer.separate_system_message({Message::system("S")});
  EXPECT_EQ(alone, std::vector<Message>{Message::user("S")});
  EXPECT_FALSE(none.has_value());

  std::vector<Message> late{Message::user("U"), Message::system("S")};
  auto [kept, no_instruction] = peer.separate_system_message(late);
  EXPECT_EQ(kept, late);
  EXPECT_FALSE(no_instruction.has_value());

  using vorn_rizurodez::schema::LMInput;
  // A plain string input and an empty message list both yield no system message.
  EXPECT_FALSE(LMInvokerTestPeer::get_system_message(LMInput(std::string("S"))).has_value());
  EXPECT_FALSE(LMInvokerTestPeer::get_system_message(LMInput(std::vector<Message>{})).has_value());
  EXPECT_EQ(LMInvokerTestPeer::get_system_message(LMInput(std::vector<Message>{Message::system("S")})), "S");
}

// Each content kind reaches the base parser and must be refused with its own sentence. The lambda
// returns the caught text, or "no error" when parse_content returns normally.
TEST(ContentParsing, BaseParsersRefuseWithTheirOwnMessage) {
  auto invoker = ScriptedInvoker::make();
  LMInvokerTestPeer peer(*invoker);
  auto message_of = [&](const vorn_rizurodez::schema::MessageContent& content) {
    try {
      peer.parse_content(content);
    } catch (const RizurodezValueError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of(url_file("image/png")),
            "URL attachments are not supported. Use a supported content type and retry.");
  EXPECT_EQ(message_of(uploaded(vorn_rizurodez::schema::ModelProvider::OPENAI)),
            "Attachments are not supported here. Use a supported content type and retry.");
  EXPECT_EQ(message_of(tool_call()), "Tool calls are not supported here. Use a supported content type and retry.");
  EXPECT_EQ(message_of(ToolResult{}), "Tool results are not supported here. Use a supported content type and retry.");
  EXPECT_EQ(message_of(Thinking{}), "Thinking content is not supported here. Use a supported content type and retry.");
  EXPECT_EQ(message_of(std::string("t")), "Text is not supported here. Use a supported content type and retry.");
}

// Seven messages become five: the runs [a, b, c], [text + d] and [e] stay apart because a message
// that also holds text is neither merged nor merged into. Only adjacent user messages that hold
// nothing but tool results are joined, keeping their order.
TEST(ToolResultMerge, RunsBecomeOneMessageAndInputsStayUnchanged) {
  std::vector<Message> input{Message::user("q"),
                             Message::user(ToolResult{.id = "a", .output = "A"}),
                             Message::user(ToolResult{.id = "b", .output = "B"}),
                             Message::user(ToolResult{.id = "c", .output = "C"}),
                             Message::user({"text", ToolResult{.id = "d", .output = "D"}}),
                             Message::user(ToolResult{.id = "e", .output = "E"}),
                             Message::assistant("answer")};
  // A copy taken before merging proves that the input vector is not modified.
  auto before = input;
  auto merged = LMInvokerTestPeer::merge_adjacent_tool_result_messages(input);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[1].contents.size(), 3u);
  EXPECT_EQ(std::get<ToolResult>(merged[1].contents[2]).id, "c");
  EXPECT_EQ(merged[2].contents.size(), 2u);  // mixed message: neither merged nor merged into
  EXPECT_EQ(merged[3].contents.size(), 1u);
  EXPECT_EQ(input, before);
  // Merging the same input again gives the same result, and an empty list stays empty.
  EXPECT_EQ(LMInvokerTestPeer::merge_adjacent_tool_result_messages(input), merged);
  EXPECT_TRUE(LMInvokerTestPeer::merge_adjacent_tool_result_messages({}).empty());
}

// The base process_input returns a new list equal to the caller's, system message included,
// together with an empty configuration object, and leaves the caller's vector untouched.
TEST(InputProcessing, CallersListIsNeverChanged) {
  auto invoker = ScriptedInvoker::make();
  LMInvokerTestPeer peer(*invoker);
  std::vector<Message> messages{Message::system("be brief"), Message::user("hi")};
  auto copy = messages;
  auto [processed, config] = peer.process_input(messages, std::nullopt);
  EXPECT_EQ(messages, copy);
  EXPECT_EQ(processed, copy);  // the base keeps the system message in the list
  EXPECT_EQ(config, Json::object());
}

}  // namespace
