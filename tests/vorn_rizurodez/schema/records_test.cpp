// Messages, their contents and the small description records.
#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/attachment.hpp"
#include "vorn_rizurodez/schema/context_window.hpp"
#include "vorn_rizurodez/schema/lm_input.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/otel.hpp"
#include "vorn_rizurodez/schema/skill.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

// Returns a new attachment on every call, holding six raw bytes, some outside the ASCII range.
// Tests use it to check that byte data survives text and JSON conversion.
std::shared_ptr<Attachment> record_png() {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::string("\x89PNG\r\n", 6), .filename = "a.png", .mime_type = "image/record_png", .extension = "record_png"});
}

// Role helpers wrap a single content in a one-item list, keep a list of contents as given, and
// hold attachments by shared pointer. Metadata defaults to an empty object. Any value that is not
// an object, including an array or null, is refused with ValidationError.
TEST(Message, RoleConstructorsWrapASingleContentAndNormaliseMetadata) {
  const auto image = record_png();
  const auto text_only = Message::user("hello");
  EXPECT_EQ(text_only.role, MessageRole::USER);
  ASSERT_EQ(text_only.contents.size(), 1u);
  EXPECT_EQ(std::get<std::string>(text_only.contents[0]), "hello");
  EXPECT_EQ(text_only.metadata, Json::object());

  const auto mixed = Message::user({"look", image});
  ASSERT_EQ(mixed.contents.size(), 2u);
  EXPECT_EQ(std::get<std::string>(mixed.contents[0]), "look");
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(mixed.contents[1]), image);  // the same object

  const auto call = Message::assistant(ToolCall({.id = "c1", .name = "zoom", .args = {{"x", 2}}}));
  EXPECT_EQ(call.role, MessageRole::ASSISTANT);
  EXPECT_EQ(std::get<ToolCall>(call.contents.at(0)).name, "zoom");

  // An empty list stays empty, while an empty string still counts as one content item.
  EXPECT_TRUE(Message::user(std::vector<MessageContent>{}).contents.empty());
  EXPECT_EQ(std::get<std::string>(Message::user("").contents.at(0)), "");

  const auto url_file = std::make_shared<URLAttachment>(URLAttachment::Options{.url = "https://example.com/a.pdf"});
  // A URLAttachment lands in the Attachment alternative of the variant and is held through a
  // shared pointer to Attachment.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Attachment>>(Message::user(url_file).contents.at(0)));

  EXPECT_EQ(Message::system("s", {{"k", 1}}).metadata, Json({{"k", 1}}));
  EXPECT_EQ(Message::system("s", Json::object()).metadata, Json::object());
  EXPECT_THROW(Message::system("s", Json::array({1})), ValidationError);
  EXPECT_THROW(Message({.role = MessageRole::USER, .contents = {}, .metadata = nullptr}), ValidationError);
}

// Strings in contents print quoted, and tool results print through their own to_string. Bytes in
// data print in byte-literal form, with escapes for bytes that cannot be shown as text.
TEST(Message, TextFormShowsRoleContentsAndMetadata) {
  const auto message = Message::user({"hi", ToolResult{.id = "c1", .output = "ok"}}, {{"turn", 1}});
  EXPECT_EQ(message.to_string(),
            "Message(role=<MessageRole.USER: 'user'>, contents=['hi', ToolResult(id='c1', output='ok')], "
            "metadata={'turn': 1})");
  EXPECT_EQ(ToolCall({.id = "c", .name = "f", .args = {{"a", true}}, .data = std::string("\x01'z", 3)}).to_string(),
            "ToolCall(id='c', name='f', args={'a': True}, data=b\"\\x01'z\")");
}

TEST(Message, JsonKeepsEveryKindOfContent) {
  const auto message = Message::assistant(
      {"text", record_png(), ToolCall({.id = "c", .name = "f", .args = {{"x", 1}}}), ToolResult{.id = "c", .output = "o"},
       Thinking{.thinking = "hmm", .type = "reasoning"}},
      {{"k", "v"}});
  // A JSON round trip keeps all five kinds of content. Attachment bytes are carried as a text
  // string and restored to the same bytes when read back.
  const Json j = message;
  EXPECT_EQ(j["role"], "assistant");
  EXPECT_EQ(j["contents"][1]["data"], "iVBORw0K");
  const auto read = j.get<Message>();
  ASSERT_EQ(read.contents.size(), 5u);
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(read.contents[1])->data, std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(read.contents[2], message.contents[2]);
  EXPECT_EQ(read.contents[3], message.contents[3]);
  EXPECT_EQ(read.contents[4], message.contents[4]);
  EXPECT_EQ(read.metadata, message.metadata);

  // Reading needs a known role and a list of contents. Metadata may be left out but may not be
  // null, and neither a bare string nor a number is taken as contents.
  EXPECT_EQ(Json::parse(R"({"role":"assistant","contents":[]})").get<Message>().role, MessageRole::ASSISTANT);
  EXPECT_THROW(Json::parse(R"({"role":"robot","contents":[]})").get<Message>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"role":"user","contents":"hi"})").get<Message>(), ValidationError);  // never wrapped
  EXPECT_THROW(Json::parse(R"({"role":"user","contents":[5]})").get<Message>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"role":"user","contents":[],"metadata":null})").get<Message>(), ValidationError);
}

// to_messages keeps a list of messages as the conversation. It wraps a string or a list of
// contents in one user message, and an empty message list gives no messages.
TEST(LMInput, ListsOfMessagesAreConversationsAndEverythingElseOneUserMessage) {
  EXPECT_TRUE(to_messages(std::vector<Message>{}).empty());
  const auto from_text = to_messages(std::string("hi"));
  ASSERT_EQ(from_text.size(), 1u);
  EXPECT_EQ(from_text[0], Message::user("hi"));
  const auto from_contents = to_messages(std::vector<MessageContent>{"a", Thinking{.thinking = "t"}});
  ASSERT_EQ(from_contents.size(), 1u);
  EXPECT_EQ(from_contents[0].contents.size(), 2u);
  const std::vector<Message> conversation = {Message::system("s"), Message::user("u")};
  EXPECT_EQ(to_messages(conversation), conversation);
}

// LMTool holds a tool name, a raw map or a built NativeTool as given, without turning one form
// into another.
TEST(TypeAliases, ShortFormsOfToolsStayAsGivenAndDecisionValuesNest) {
  const std::vector<LMTool> tools = {std::string("web_search"), Json{{"type", "code_interpreter"}, {"x", 1}},
                                     NativeTool::from_str_or_dict("web_search")};
  EXPECT_EQ(std::get<std::string>(tools[0]), "web_search");
  EXPECT_EQ(std::get<Json>(tools[1])["type"], "code_interpreter");
  EXPECT_TRUE(std::holds_alternative<NativeTool>(tools[2]));

  // dm_value_from_json keeps objects as ordered key-value pairs and arrays as sequences. It also
  // keeps JSON integers apart from floating-point numbers.
  const DMValue value = dm_value_from_json(Json::parse(R"({"a": [{"b": null, "c": true, "d": 2, "e": 2.5, "f": "t"}]})"));
  const auto& outer = std::get<DMValue::Mapping>(value.value);
  ASSERT_EQ(outer.size(), 1u);
  const auto& inner = std::get<DMValue::Mapping>(std::get<DMValue::Sequence>(outer[0].second.value).at(0).value);
  EXPECT_EQ(inner[0].first, "b");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(inner[0].second.value));
  EXPECT_TRUE(std::holds_alternative<bool>(inner[1].second.value));
  EXPECT_EQ(std::get<std::int64_t>(inner[2].second.value), 2);
  EXPECT_EQ(std::get<double>(inner[3].second.value), 2.5);
  EXPECT_EQ(std::get<std::string>(inner[4].second.value), "t");
}

// A call with an empty id and name, and byte data that includes a zero byte, must still read back
// equal. data is optional, but args must be present and must be an object.
TEST(ToolCallAndResult, JsonKeepsBytesAndRejectsWrongKinds) {
  const ToolCall call({.id = "", .name = "", .args = Json::object(), .data = std::string("\xff\x00\x80", 3)});
  const Json j = call;
  EXPECT_EQ(j.get<ToolCall>(), call);
  EXPECT_FALSE(Json::parse(R"({"id":"1","name":"n","args":{}})").get<ToolCall>().data);
  EXPECT_THROW(ToolCall({.id = "1", .name = "n", .args = Json::array()}), ValidationError);
  EXPECT_THROW(Json::parse(R"({"id":"1","name":"n"})").get<ToolCall>(), ValidationError);

  // ToolResult ignores unknown keys but needs both id and a string output, so a misspelled output
  // key makes the read fail.
  EXPECT_EQ(Json::parse(R"({"id":"1","output":"","extra":3})").get<ToolResult>(), (ToolResult{.id = "1", .output = ""}));
  EXPECT_THROW(Json::parse(R"({"id":"1","output":5})").get<ToolResult>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"id":"1","outptu":"x"})").get<ToolResult>(), ValidationError);
}

TEST(Thinking, EveryFieldDefaultsToEmptyAndUnknownKeysAreDropped) {
  // Missing fields default to empty strings, and unknown keys are dropped when reading.
  EXPECT_EQ(Thinking().to_string(), "Thinking(id='', thinking='', type='', data='')");
  EXPECT_EQ(Json::parse(R"({"thinking":"x","extra":1})").get<Thinking>(), (Thinking{.thinking = "x"}));
}

// Each limit is an optional count that must not be negative. Zero is allowed, null reads as
// absent, and a negative value fails both in the constructor and when reading JSON.
TEST(ContextWindow, LimitsAreOptionalAndNeverNegative) {
  EXPECT_EQ(ContextWindow().to_string(), "ContextWindow(max_input_tokens=None, max_output_tokens=None)");
  EXPECT_EQ(ContextWindow({.max_input_tokens = 0}).max_input_tokens, 0);
  EXPECT_THROW(ContextWindow({.max_output_tokens = -1}), ValidationError);
  EXPECT_EQ(Json::parse(R"({"max_input_tokens":null,"max_output_tokens":8})").get<ContextWindow>(),
            ContextWindow({.max_output_tokens = 8}));
  EXPECT_THROW(Json::parse(R"({"max_input_tokens":-5})").get<ContextWindow>(), ValidationError);
}

// Name and version default to absent, and each record gets its own metadata object. Reading needs
// id, provider and skill_type as strings, ignores unknown keys and refuses metadata that is not an
// object.
TEST(Skill, OptionalFieldsAndFreshMetadata) {
  Skill first({.id = "s1", .provider = "anthropic", .skill_type = "custom"});
  const Skill second({.id = "s2", .provider = "anthropic", .skill_type = "custom"});
  EXPECT_FALSE(first.name);
  EXPECT_FALSE(first.version);
  first.metadata["k"] = 1;
  EXPECT_EQ(second.metadata, Json::object());

  const auto read = Json::parse(R"({"id":"s","provider":"p","skill_type":"t","name":null,"bogus":1})").get<Skill>();
  EXPECT_EQ(read, Skill({.id = "s", .provider = "p", .skill_type = "t"}));
  EXPECT_THROW(Json::parse(R"({"id":"s","provider":"p"})").get<Skill>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"id":5,"provider":"p","skill_type":"t"})").get<Skill>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"id":"s","provider":"p","skill_type":"t","metadata":[]})").get<Skill>(), ValidationError);
}

// otel_provider_name returns the mapped name for the four providers in the mapping and the
// provider's own value for any other. otel_mapping_find gives the same result for a provider and
// its string value, and nothing for a provider outside the mapping.
TEST(OTelProviderNames, FourProvidersMapAndTheRestKeepTheirValue) {
  EXPECT_EQ(otel_provider_name(ModelProvider::OPENAI_CHAT_COMPLETIONS), "openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::AZURE_OPENAI), "azure.ai.openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::XAI), "x_ai");
  EXPECT_EQ(otel_provider_name(ModelProvider::BEDROCK), "aws.bedrock");
  EXPECT_EQ(otel_provider_name(ModelProvider::ANTHROPIC), "anthropic");
  EXPECT_EQ(otel_provider_name(ModelProvider::GOOGLE), "google");
  EXPECT_EQ(otel_mapping_find("bedrock"), otel_mapping_find(ModelProvider::BEDROCK));
  EXPECT_FALSE(otel_mapping_find("anthropic"));
  EXPECT_EQ(OTEL_PROVIDER_MAPPING.size(), 4u);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
