// What the family sends: the built-in request fragment of each class and the conversation as
// message records (every tool result its own tool message, assistant texts kept whole).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/chat_completions_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Peer = vorn_test::ChatCompletionsLMInvokerTestPeer;
using schema::Message;
using schema::MessageRole;

// Fills in a fixed model name, key and local base URL over whatever the caller passed, so each
// test sets only the option it is about; the invoker comes back as a shared pointer from create.
std::shared_ptr<OpenAIChatCompletionsLMInvoker> generic(OpenAIChatCompletionsLMInvoker::Options options) {
  options.model_name = "m";
  options.api_key = "k";
  options.base_url = "http://localhost:8000/v1";
  return OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// One required field, name, and one optional field, age, that may be an integer or null and
// defaults to null. Tests compare against this constant to show that the caller's copy and the
// stored copy are left unchanged while a strict form is sent.
const Json kPersonSchema = {
    {"title", "Person"},
    {"type", "object"},
    {"properties", {{"name", {{"type", "string"}}}, {"age", {{"anyOf", {{{"type", "integer"}}, {{"type", "null"}}}}, {"default", nullptr}}}}},
    {"required", {"name"}}};

// The generic invoker's fragment is empty by default, holds one function entry per tool, and holds
// thinking settings merged from effort and extra kwargs.
TEST(ChatCompletionsRequest, TheBuiltInFragmentOfTheGenericInvoker) {
  // With default options nothing is added, so the fragment is an empty object rather than null.
  EXPECT_EQ(Peer::builtin_config(*generic({})), Json::object());

  // The same tool given twice still yields two entries; building the fragment does not merge
  // duplicates by name.
  auto with_tools = generic({.tools = {vorn_test::weather_tool(), vorn_test::weather_tool()}});
  const Json tools = Peer::builtin_config(*with_tools)["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["type"], "function");
  EXPECT_EQ(tools[0]["function"]["name"], "get_weather");
  // The parameters of a function entry are the tool's input schema exactly as given.
  EXPECT_EQ(tools[0]["function"]["parameters"], vorn_test::weather_tool().input_schema);

  // The kwargs hold reasoning_effort "low" and top_k 3, and the effort is "high". The expected
  // fragment has reasoning_effort "high" with top_k kept, so the effort overrides a clashing kwarg
  // while other kwargs pass through.
  auto thinking = generic({.thinking = schema::ThinkingConfig({.effort = "high", .kwargs = {{"reasoning_effort", "low"}, {"top_k", 3}}})});
  EXPECT_EQ(Peer::builtin_config(*thinking), (Json{{"reasoning_effort", "high"}, {"top_k", 3}}));
  // A disabled config adds nothing, even though it carries an effort.
  auto disabled = generic({.thinking = schema::ThinkingConfig({.enabled = false, .effort = "high"})});
  EXPECT_EQ(Peer::builtin_config(*disabled), Json::object());
}

// A response schema becomes response_format of type json_schema, named by the schema title and
// marked strict.
TEST(ChatCompletionsRequest, AResponseSchemaIsSentStrictAndTheCallersSchemaStaysAsGiven) {
  Json schema = kPersonSchema;
  auto invoker = generic({.response_schema = schema});
  const Json format = Peer::builtin_config(*invoker)["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "Person");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  const Json& sent = format["json_schema"]["schema"];
  // In the strict form every property is required, so age, which was optional, is appended after
  // name.
  EXPECT_EQ(sent["required"], Json::array({"name", "age"}));
  EXPECT_EQ(sent["additionalProperties"], false);
  // The anyOf with a null branch collapses to its single non-null type, and the null default is
  // dropped.
  EXPECT_EQ(sent["properties"]["age"], (Json{{"type", "integer"}}));
  // The local copy and the schema the invoker reports both still equal the original, so the strict
  // rewrite never touches them.
  EXPECT_EQ(schema, kPersonSchema);
  EXPECT_EQ(*invoker->response_schema(), kPersonSchema);

  // Without a title, the format name falls back to "response_schema".
  Json untitled = kPersonSchema;
  untitled.erase("title");
  EXPECT_EQ(Peer::builtin_config(*generic({.response_schema = untitled}))["response_format"]["json_schema"]["name"],
            "response_schema");
}

// DeepSeekLMInvoker always sends a thinking switch in extra_body and expresses structured output
// as a forced tool instead of response_format.
TEST(ChatCompletionsRequest, DeepSeekForcesTheSchemaToolAndAlwaysSendsTheThinkingSwitch) {
  auto plain = DeepSeekLMInvoker::create({.model_name = "m", .api_key = "k"});
  // With no thinking option, the switch is still sent, set to disabled.
  EXPECT_EQ(Peer::builtin_config(*plain), (Json{{"extra_body", {{"thinking", {{"type", "disabled"}}}}}}));

  auto thinking = DeepSeekLMInvoker::create({.model_name = "m", .api_key = "k", .thinking = true});
  EXPECT_EQ(Peer::builtin_config(*thinking), (Json{{"extra_body", {{"thinking", {{"type", "enabled"}}}}}}));

  // The kwargs carry their own extra_body with thinking type "x". That replaces the default
  // switch, and the effort is added beside it as reasoning_effort.
  auto effort = DeepSeekLMInvoker::create(
      {.model_name = "m", .api_key = "k",
       .thinking = schema::ThinkingConfig({.effort = "high", .kwargs = {{"extra_body", {{"thinking", {{"type", "x"}}}}}}})});
  EXPECT_EQ(Peer::builtin_config(*effort),
            (Json{{"extra_body", {{"thinking", {{"type", "x"}}}}}, {"reasoning_effort", "high"}}));

  // A response schema becomes exactly one function tool named after the schema title. tool_choice
  // then forces that function by name.
  auto structured = DeepSeekLMInvoker::create({.model_name = "m", .api_key = "k", .response_schema = kPersonSchema});
  const Json config = Peer::builtin_config(*structured);
  EXPECT_FALSE(config.contains("response_format"));
  ASSERT_EQ(config["tools"].size(), 1u);
  EXPECT_EQ(config["tools"][0]["function"]["name"], "Person");
  // The parameters are kPersonSchema unchanged, unlike the strict rewrite of the generic path.
  EXPECT_EQ(config["tools"][0]["function"]["parameters"], kPersonSchema);
  EXPECT_EQ(config["tool_choice"], (Json{{"type", "function"}, {"function", {{"name", "Person"}}}}));

  // Giving both tools and a response schema throws at create; message_of returns the error text so
  // it can be compared exactly.
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([] {
              DeepSeekLMInvoker::create(
                  {.model_name = "m", .api_key = "k", .tools = {vorn_test::weather_tool()}, .response_schema = kPersonSchema});
            }),
            "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
            "and retry.");
}

TEST(ChatCompletionsRequest, OpenRouterSendsProviderPreferencesAndWebSearch) {
  // A provider list becomes extra_body.provider.order, keeping its order. The native web search
  // tool comes after the function tools, with its options under parameters.
  auto routed = OpenRouterLMInvoker::create(
      {.model_name = "m",
       .api_key = "k",
       .provider = std::vector<std::string>{"openai", "together"},
       .tools = {vorn_test::weather_tool(), schema::NativeTool(schema::NativeToolType::WEB_SEARCH, {{"max_results", Json(3)}})}});
  const Json config = Peer::builtin_config(*routed);
  EXPECT_EQ(config["extra_body"], (Json{{"provider", {{"order", {"openai", "together"}}}}}));
  ASSERT_EQ(config["tools"].size(), 2u);
  EXPECT_EQ(config["tools"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(config["tools"][1], (Json{{"type", "openrouter:web_search"}, {"parameters", {{"max_results", 3}}}}));

  // A single provider string is wrapped into a one-element order list.
  EXPECT_EQ(Peer::builtin_config(*OpenRouterLMInvoker::create({.model_name = "m", .api_key = "k", .provider = std::string("openai")})),
            (Json{{"extra_body", {{"provider", {{"order", {"openai"}}}}}}}));
  // An empty object as provider adds no extra_body, so the whole fragment is empty.
  EXPECT_EQ(Peer::builtin_config(*OpenRouterLMInvoker::create({.model_name = "m", .api_key = "k", .provider = Json::object()})),
            Json::object());
  // A native tool this invoker does not support, here code interpreter, is refused at
  // construction.
  EXPECT_THROW(OpenRouterLMInvoker::create(
                   {.model_name = "m", .api_key = "k", .tools = {schema::NativeTool(schema::NativeToolType::CODE_INTERPRETER)}}),
               exceptions::RizurodezValueError);
}

TEST(ChatCompletionsRequest, MessagesBecomeRecords) {
  auto invoker = generic({});
  // Attachments are built from raw bytes and a file name; the checks below expect a PNG image part
  // and an mp3 audio part from these two.
  auto png = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "chart.png");
  auto audio = schema::Attachment::from_bytes(std::string("ID3abc"), "voice.mp3");
  // The non-ASCII city checks how arguments are serialised into the request.
  const schema::ToolCall call({.id = "c1", .name = "get_weather", .args = {{"city", "Zürich"}}});
  const std::vector<Message> messages = {
      Message({.role = MessageRole::SYSTEM, .contents = {std::string("Be brief.")}}),
      Message({.role = MessageRole::USER, .contents = {std::string("Look:"), png, audio}}),
      Message({.role = MessageRole::ASSISTANT,
               .contents = {schema::Thinking{.thinking = "t1"}, std::string("a"), schema::Thinking{.thinking = "t2"},
                            std::string("b"), call}}),
      Message({.role = MessageRole::USER,
               .contents = {std::string("also"), schema::ToolResult{.id = "c1", .output = "sunny"},
                            schema::ToolResult{.id = "c2", .output = "rainy"}}}),
  };
  const Json formatted = Peer::format_messages(*invoker, messages);
  // Four messages give six records, because the last user message splits into two tool messages
  // and one user message.
  ASSERT_EQ(formatted.size(), 6u);
  // Even a system message's plain string is sent as a list of text parts, not as a bare string.
  EXPECT_EQ(formatted[0], (Json{{"role", "system"}, {"content", {{{"type", "text"}, {"text", "Be brief."}}}}}));
  EXPECT_EQ(formatted[1]["content"][1]["type"], "image_url");
  // Attachments from bytes are inlined as base64 data URLs. The audio becomes an input_audio part
  // with format mp3.
  EXPECT_TRUE(formatted[1]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(formatted[1]["content"][2]["type"], "input_audio");
  EXPECT_EQ(formatted[1]["content"][2]["input_audio"]["format"], "mp3");
  EXPECT_EQ(formatted[2], (Json{{"role", "assistant"},
                                {"content", "a\nb"},
                                {"tool_calls",
                                 {{{"id", "c1"},
                                   {"type", "function"},
                                   {"function", {{"name", "get_weather"}, {"arguments", "{\"city\": \"Z\\u00fcrich\"}"}}}}}},
                                {"reasoning_content", "t1\nt2"}}));
  // Every result is sent, each as its own tool message, and the text after them.
  EXPECT_EQ(formatted[3], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "sunny"}}));
  // A result whose id matches no call in the conversation (c2) is still sent.
  EXPECT_EQ(formatted[4], (Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "rainy"}}));
  // The user's text follows the tool messages, although it came first in the message contents.
  EXPECT_EQ(formatted[5], (Json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "also"}}}}}));

  // A message with only tool calls gets empty-string content and no reasoning_content key.
  const Json only_calls = Peer::format_messages(*invoker, {Message({.role = MessageRole::ASSISTANT, .contents = {call}})});
  EXPECT_EQ(only_calls[0]["content"], "");
  EXPECT_FALSE(only_calls[0].contains("reasoning_content"));
  // A user message with no contents yields an empty content array, not an empty string.
  EXPECT_EQ(Peer::format_messages(*invoker, {Message({.role = MessageRole::USER})})[0],
            (Json{{"role", "user"}, {"content", Json::array()}}));
}

TEST(ChatCompletionsRequest, AttachmentsByKind) {
  auto invoker = generic({});
  // A PDF from bytes becomes a file part that carries the file name and a base64 data URL.
  auto pdf = schema::Attachment::from_bytes(std::string("%PDF-1.4 x"), "doc.pdf");
  // URL attachments are passed as URLs: the video maps to a video_url part and the image to an
  // image_url part, each with the URL as given.
  auto video = std::make_shared<schema::URLAttachment>(schema::URLAttachment::Options{.url = "https://example.com/clip.mp4", .mime_type = "video/mp4"});
  auto image = std::make_shared<schema::URLAttachment>(schema::URLAttachment::Options{.url = "https://example.com/a.png", .mime_type = "image/png"});
  const Json formatted =
      Peer::format_messages(*invoker, {Message({.role = MessageRole::USER, .contents = {pdf, video, image}})});
  // Parts keep the order of the message contents.
  const Json& parts = formatted[0]["content"];
  EXPECT_EQ(parts[0]["type"], "file");
  EXPECT_EQ(parts[0]["file"]["filename"], "doc.pdf");
  EXPECT_TRUE(parts[0]["file"]["file_data"].get<std::string>().starts_with("data:application/pdf;base64,"));
  EXPECT_EQ(parts[1], (Json{{"type", "video_url"}, {"video_url", {{"url", "https://example.com/clip.mp4"}}}}));
  EXPECT_EQ(parts[2], (Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/a.png"}}}}));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
