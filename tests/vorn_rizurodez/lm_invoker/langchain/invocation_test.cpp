// Calls of the LangChain invoker through a scripted chat model: the LangChain messages sent,
// the reply read into an output (texts, structured value, tool calls, usage and finish
// reason), streamed chunks as one response block, the tool loop, and what bad replies become.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "langchain_fixture.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Json = nlohmann::ordered_json;
using provider_clients::langchain::AIMessage;
using provider_clients::langchain::BaseMessage;
using schema::Message;
using schema::ToolCall;
using schema::ToolResult;
using vorn_test::langchain_tool;
using vorn_test::person_schema;
using vorn_test::ScriptedChatModel;

// A text content block, in the form the invoker sends to the model and the form the replies here
// use.
Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// Builds an AI reply that also carries usage and response metadata. With the defaults there are no
// tool calls, no usage, and empty metadata, so no finish reason.
BaseMessage ai_with(Json content, Json tool_calls = Json::array(), std::optional<Json> usage = std::nullopt,
                    Json response_metadata = Json::object()) {
  BaseMessage message = AIMessage(std::move(content), std::move(tool_calls));
  message.usage_metadata = std::move(usage);
  message.response_metadata = std::move(response_metadata);
  return message;
}

// A LangChain-style tool call. `args` may be an object or a JSON string, and the tests use both
// forms.
Json lc_call(const std::string& id, const std::string& name, Json args) {
  return {{"name", name}, {"args", std::move(args)}, {"id", id}, {"type", "tool_call"}};
}

// One conversation covers every role. It is sent with a tool bound so the bound tools show up in
// the call's keywords.
TEST(LangChainMessages, EachMessageBecomesItsLangChainForm) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->replies.push_back(AIMessage("ok"));
  auto invoker = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("lookup")}});
  // The attachment's data URL is taken from the attachment itself, so the expected image block
  // matches whatever encoding it produces.
  auto image = schema::Attachment::from_bytes(
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33));
  const std::string data_url = image->to_data_url();

  // The order is system, user with image, assistant with text and two calls, user with two
  // results, assistant with calls only, and user with a result plus text.
  std::vector<Message> messages = {
      Message::system("Be brief."),
      Message::user({std::string("What is this?"), image}),
      Message::assistant({std::string("Checking."), ToolCall({.id = "c1", .name = "lookup", .args = {{"city", "Oslo"}}}),
                          ToolCall({.id = "c2", .name = "lookup", .args = {{"city", "Rome"}}})}),
      Message::user({ToolResult{.id = "c1", .output = "sunny"}, ToolResult{.id = "c2", .output = "rainy"}}),
      Message::assistant({ToolCall({.id = "c3", .name = "lookup", .args = {{"city", "Bergen"}}})}),
      // Tool results mixed with other contents: the tool messages, then the rest on its own.
      Message::user({ToolResult{.id = "c3", .output = "windy"}, std::string("And tomorrow?")}),
  };
  // The scripted reply has no tool calls, so exactly one model call is made.
  vorn_test::run(invoker->invoke(messages));
  ASSERT_EQ(chat->calls.size(), 1u);
  const Json image_block = {{"type", "image_url"}, {"image_url", {{"url", data_url}}}};
  auto call_block = [](const std::string& id, const std::string& city) {
    return Json{{"type", "tool_call"}, {"id", id}, {"name", "lookup"}, {"args", {{"city", city}}}};
  };
  Json expected = Json::array();
  // Even a plain system string is sent as a list of text blocks, not as a bare string.
  expected.push_back({{"type", "system"}, {"content", Json::array({text_block("Be brief.")})}});
  expected.push_back({{"type", "human"}, {"content", Json::array({text_block("What is this?"), image_block})}});
  expected.push_back({{"type", "ai"},
                      {"content", Json::array({text_block("Checking.")})},
                      {"tool_calls", Json::array({call_block("c1", "Oslo"), call_block("c2", "Rome")})}});
  // Each ToolResult becomes its own tool message, with the output as string content. A user
  // message holding only results produces no human message.
  expected.push_back({{"type", "tool"}, {"content", "sunny"}, {"tool_call_id", "c1"}});
  expected.push_back({{"type", "tool"}, {"content", "rainy"}, {"tool_call_id", "c2"}});
  // An assistant message with only tool calls gets an empty content array rather than no content.
  expected.push_back(
      {{"type", "ai"}, {"content", Json::array()}, {"tool_calls", Json::array({call_block("c3", "Bergen")})}});
  expected.push_back({{"type", "tool"}, {"content", "windy"}, {"tool_call_id", "c3"}});
  expected.push_back({{"type", "human"}, {"content", Json::array({text_block("And tomorrow?")})}});
  EXPECT_EQ(chat->calls[0].messages, expected);
  EXPECT_TRUE(data_url.starts_with("data:image/png;base64,"));
  // The bound tools arrive with the call.
  EXPECT_EQ(chat->calls[0].kwargs["tools"][0]["function"]["name"], "lookup");
}

// Each case gives a reply and the texts and tool call ids expected from it, in output order.
TEST(LangChainOutput, RepliesBecomeOutputItemsInOrder) {
  struct Case {
    std::string name;
    bool with_tools;
    BaseMessage reply;
    std::vector<std::string> texts;
    std::vector<std::string> tool_call_ids;
  };
  // In the last case the reply carries a tool call but the invoker has no tools. The call is
  // dropped and only the text "Hi" is kept.
  const std::vector<Case> cases = {
      {"plain text", false, AIMessage("Hello"), {"Hello"}, {}},
      {"two content blocks", false, AIMessage(Json::array({text_block("A"), text_block("B")})), {"A", "B"}, {}},
      {"tool calls only", true,
       AIMessage("", Json::array({lc_call("c1", "lookup", {{"city", "Oslo"}}), lc_call("c2", "lookup", {{"city", "Rome"}})})),
       {}, {"c1", "c2"}},
      {"text then a tool call", true, AIMessage("Let me check.", Json::array({lc_call("c1", "lookup", {{"city", "Oslo"}})})),
       {"Let me check."}, {"c1"}},
      {"tool calls without tools of the invoker", false, AIMessage("Hi", Json::array({lc_call("c1", "lookup", Json::object())})),
       {"Hi"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = std::make_shared<ScriptedChatModel>();
    chat->replies.push_back(c.reply);
    LangChainLMInvoker::Options options{.model = chat};
    // The lookup tool is bound only in the cases that expect tool calls to survive.
    if (c.with_tools) options.tools.push_back(schema::LMTool(langchain_tool("lookup")));
    auto output = vorn_test::run(LangChainLMInvoker::create(options)->invoke("Hi"));
    EXPECT_EQ(output.texts(), c.texts);
    std::vector<std::string> ids;
    for (const auto& call : output.tool_calls()) ids.push_back(call.id);
    EXPECT_EQ(ids, c.tool_call_ids);
    // When a reply has both text and calls, the text item comes first in the outputs.
    if (!c.texts.empty() && !c.tool_call_ids.empty()) {
      EXPECT_EQ(output.outputs[0].type, "text");
    }
    // Without response metadata the finish_reason key is still present, as null. Without usage
    // metadata, token_usage stays empty.
    EXPECT_EQ(output.finish_details, (Json{{"finish_reason", nullptr}}));
    EXPECT_FALSE(output.token_usage);
  }
}

// The first call's args are a JSON string and get parsed; the second's are already an object and
// are kept as given.
TEST(LangChainOutput, ToolCallArgumentsAndIds) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->replies.push_back(AIMessage("", Json::array({lc_call("c1", "lookup", "{\"city\": \"Oslo\"}"),
                                             lc_call("", "lookup", {{"city", "Rome"}})})));
  auto invoker = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("lookup")}});
  auto calls = vorn_test::run(invoker->invoke("Hi")).tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(calls[1].args, (Json{{"city", "Rome"}}));
  // An empty id gets one of its own, so the tool's result can answer it.
  EXPECT_FALSE(calls[1].id.empty());

  // One unparseable argument string fails the whole call with InvokerRuntimeError instead of
  // producing a partial output.
  chat->replies = {AIMessage("", Json::array({lc_call("c1", "lookup", "{not json")}))};
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::InvokerRuntimeError);
}

// cache_read maps to cached tokens, cache_creation to cache-write tokens, and reasoning to
// thinking tokens. For example, input 10 with 3 read and 2 written leaves 5 uncached, and output 4
// with 1 of reasoning leaves 3 response tokens.
TEST(LangChainOutput, UsageAndFinishReasonComeFromTheReplyMetadata) {
  struct Case {
    std::string name;
    Json usage;
    std::int64_t cached, cache_write, thinking;
  };
  const std::vector<Case> cases = {
      {"counts only", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}, 0, 0, 0},
      {"with details",
       {{"input_tokens", 10},
        {"output_tokens", 4},
        {"input_token_details", {{"cache_read", 3}, {"cache_creation", 2}}},
        {"output_token_details", {{"reasoning", 1}}}},
       3, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = std::make_shared<ScriptedChatModel>();
    chat->replies.push_back(ai_with("Hi", Json::array(), c.usage, {{"finish_reason", "stop"}}));
    auto output = vorn_test::run(LangChainLMInvoker::create({.model = chat})->invoke("Hi"));
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->input_tokens, 10);
    EXPECT_EQ(output.token_usage->output_tokens, 4);
    // The detail objects are dereferenced without a check, so they must exist even when the reply
    // gives no details. In that case they hold zeros, leaving 10 uncached and 4 response tokens.
    EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, c.cached);
    EXPECT_EQ(output.token_usage->input_token_details->cache_write_tokens, c.cache_write);
    EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 10 - c.cached - c.cache_write);
    EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, c.thinking);
    EXPECT_EQ(output.token_usage->output_token_details->response_tokens, 4 - c.thinking);
    EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  }
  // Counts that do not add up leave the answer intact, the usage marked invalid.
  auto chat = std::make_shared<ScriptedChatModel>();
  // Here the input is 1 but cache_read is 5, which would leave -4 uncached. The usage is dropped,
  // the text still comes through, and the metadata marks the usage as invalid.
  chat->replies.push_back(ai_with("Hi", Json::array(),
                                  Json{{"input_tokens", 1}, {"output_tokens", 1}, {"input_token_details", {{"cache_read", 5}}}}));
  auto output = vorn_test::run(LangChainLMInvoker::create({.model = chat})->invoke("Hi"));
  EXPECT_EQ(output.text(), "Hi");
  EXPECT_FALSE(output.token_usage);
  EXPECT_EQ(output.metadata["vorn.usage.status"], "invalid");
}

// The reply's JSON string content is parsed into a single structured output with no separate text
// item, while the usage comes from the raw message.
TEST(LangChainOutput, AStructuredReplyGivesTheParsedValueAndTheRawMessagesUsage) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->replies.push_back(ai_with("{\"name\": \"Ann\"}", Json::array(), Json{{"input_tokens", 5}, {"output_tokens", 3}}));
  auto invoker = LangChainLMInvoker::create({.model = chat, .response_schema = person_schema()});
  auto output = vorn_test::run(invoker->invoke("Who?"));
  ASSERT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.outputs[0].type, "structured");
  EXPECT_EQ(std::get<Json>(*output.structured_output()), (Json{{"name", "Ann"}}));
  EXPECT_EQ(output.token_usage->input_tokens, 5);
  // The response format's schema name comes from the schema's title, "Person".
  EXPECT_EQ(chat->calls[0].kwargs["response_format"]["json_schema"]["name"], "Person");

  // Content that is not JSON under a schema fails the call with InvokerRuntimeError.
  chat->replies = {AIMessage("not json")};
  EXPECT_THROW(vorn_test::run(invoker->invoke("Who?")), exceptions::InvokerRuntimeError);
}

// Without hyperparameters the model receives empty keywords; hyperparameters pass through
// unchanged as keywords.
TEST(LangChainOutput, TheCallsConfigurationReachesTheModelAsKeywords) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->replies.push_back(AIMessage("ok"));
  auto invoker = LangChainLMInvoker::create({.model = chat});
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(chat->calls[0].kwargs, Json::object());
  InvokeOptions call;
  call.hyperparameters = Json{{"temperature", 0.5}};
  vorn_test::run(invoker->invoke("Hi", call));
  EXPECT_EQ(chat->calls[1].kwargs, (Json{{"temperature", 0.5}}));
}

// The chunks with empty text, the first one and the final usage-only one, emit no response event.
// The result is one start, three responses for A, B and C, and one end.
TEST(LangChainStreaming, ChunksWithTextFormOneResponseBlock) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->stream_scripts.push_back({AIMessage(""), AIMessage("A"), AIMessage("B"),
                                  ai_with("C", Json::array(), std::nullopt, {{"finish_reason", "stop"}}),
                                  ai_with("", Json::array(), Json{{"input_tokens", 7}, {"output_tokens", 3}})});
  auto invoker = LangChainLMInvoker::create({.model = chat});
  auto first = vorn_test::stream_call(invoker);
  EXPECT_EQ(first.recorded->types(),
            (std::vector<std::string>{"response_start", "response", "response", "response", "response_end"}));
  const auto events = first.recorded->events();
  // Every event of one stream shares a single id, and the next stream gets a new one.
  for (const auto& event : events) EXPECT_EQ(event.id, events[0].id);
  EXPECT_EQ(first.recorded->joined_values("response"), "ABC");
  EXPECT_EQ(first.output.texts(), std::vector<std::string>{"ABC"});
  EXPECT_EQ(first.output.token_usage->input_tokens, 7);
  // The finish reason comes from chunk C, and the usage from the last chunk, 7 input tokens.
  EXPECT_EQ(first.output.finish_details, (Json{{"finish_reason", "stop"}}));
  EXPECT_TRUE(chat->calls[0].streamed);
  // Streaming adds stream_usage true to the model's keywords.
  EXPECT_EQ(chat->calls[0].kwargs, (Json{{"stream_usage", true}}));

  auto second = vorn_test::stream_call(invoker);
  EXPECT_NE(second.recorded->events()[0].id, events[0].id);
}

TEST(LangChainStreaming, StreamsWithoutTextEmitNothing) {
  auto chat = std::make_shared<ScriptedChatModel>();
  // Only tool-call pieces, joined by index.
  BaseMessage piece_one = AIMessage("", Json{{{"index", 0}, {"id", "c1"}, {"name", "lookup"}, {"args", "{\"city\": "}}});
  BaseMessage piece_two = AIMessage("", Json{{{"index", 0}, {"id", ""}, {"name", ""}, {"args", "\"Oslo\"}"}}});
  chat->stream_scripts.push_back({piece_one, piece_two});
  auto invoker = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("lookup")}});
  auto calls_only = vorn_test::stream_call(invoker);
  // A stream without text emits no events at all, not even start and end.
  EXPECT_TRUE(calls_only.recorded->types().empty());
  ASSERT_EQ(calls_only.output.tool_calls().size(), 1u);
  EXPECT_EQ(calls_only.output.tool_calls()[0].args, (Json{{"city", "Oslo"}}));

  // No chunk at all: an empty reply, and no usage.
  chat->stream_scripts = {{}};
  // An empty script gives no events, no output items and no usage.
  auto empty = vorn_test::stream_call(invoker);
  EXPECT_TRUE(empty.recorded->types().empty());
  EXPECT_TRUE(empty.output.outputs.empty());
  EXPECT_FALSE(empty.output.token_usage);
}

TEST(LangChainStreaming, BadStreamsAndModelFailuresAreTypedErrors) {
  auto chat = std::make_shared<ScriptedChatModel>();
  auto invoker = LangChainLMInvoker::create({.model = chat});

  // stream_usage in the hyperparameters collides with the keyword that streaming adds, and the
  // call is refused with a type error.
  InvokeOptions duplicate;
  duplicate.hyperparameters = Json{{"stream_usage", false}};
  chat->stream_scripts.push_back({AIMessage("x")});
  EXPECT_THROW(vorn_test::stream_call(invoker, duplicate), exceptions::RizurodezTypeError);

  // A chunk that is not an AI message fails the stream, and a non-AI reply fails a plain call,
  // both with InvokerRuntimeError.
  chat->stream_scripts = {{provider_clients::langchain::HumanMessage("not a chunk")}};
  EXPECT_THROW(vorn_test::stream_call(invoker), exceptions::InvokerRuntimeError);

  chat->replies = {provider_clients::langchain::HumanMessage("not an answer")};
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::InvokerRuntimeError);

  // A raw provider error whose error_code is MODEL_AUTHENTICATION is mapped to ProviderAuthError.
  chat->failures.push_back(std::make_exception_ptr(exceptions::RawProviderError(
      {.type_name = "langchain_core.exceptions.LangChainException", .message = "no key",
       .attributes = {{"error_code", "MODEL_AUTHENTICATION"}}})));
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::ProviderAuthError);

  // Any other exception from the model still ends up as a BaseInvokerError.
  chat->failures.push_back(std::make_exception_ptr(std::runtime_error("the model broke")));
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::BaseInvokerError);
}

// With max_calls 3, a reply with a tool call leads to a second model call after the tool runs, and
// the final text comes from that second reply.
TEST(LangChainToolLoop, ToolResultsGoBackAsToolMessages) {
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->replies = {AIMessage("", Json::array({lc_call("c1", "lookup", {{"city", "Oslo"}})})), AIMessage("It is sunny.")};
  auto invoker = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("lookup")}});
  InvokeOptions call;
  call.max_calls = 3;
  auto output = vorn_test::run(invoker->invoke("Weather in Oslo?", call));
  EXPECT_EQ(output.text(), "It is sunny.");
  ASSERT_EQ(chat->calls.size(), 2u);
  const Json& second = chat->calls[1].messages;
  // The second call carries the human question, the AI message with call c1, and the tool message
  // holding the lookup tool's output.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["type"], "ai");
  EXPECT_EQ(second[1]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(second[2], (Json{{"type", "tool"}, {"content", "sunny in Oslo"}, {"tool_call_id", "c1"}}));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
