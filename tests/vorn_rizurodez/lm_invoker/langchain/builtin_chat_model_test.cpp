// The LangChain invoker over the built-in chat model ("langchain_openai.ChatOpenAI"), loaded
// by class path and pointed at a loopback Chat Completions endpoint: plain, streamed,
// tool-loop and structured calls, and what a failing endpoint becomes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "langchain_fixture.hpp"
#include "support/chat_completions_fake.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Json = nlohmann::ordered_json;
using vorn_test::assistant_message;
using vorn_test::chat_chunk;
using vorn_test::chat_completion;
using vorn_test::chat_tool_call;
using vorn_test::ChatCompletionsFake;
using vorn_test::langchain_tool;
using vorn_test::person_schema;
using vorn_test::tool_call_piece;
using vorn_test::usage;
using vorn_test::usage_chunk;

// Caller options are kept except the class path, model name and kwargs, which always point at the
// fake with a fixed key and temperature.
std::shared_ptr<LangChainLMInvoker> builtin_invoker(const ChatCompletionsFake& fake, LangChainLMInvoker::Options options = {}) {
  options.model_class_path = "langchain_openai.ChatOpenAI";
  options.model_name = "gpt-4o-mini";
  options.model_kwargs = Json{{"api_key", "sk-lc"}, {"base_url", fake.base_url()}, {"temperature", 0.2}};
  return LangChainLMInvoker::create(std::move(options));
}

TEST(LangChainBuiltInChatModel, APlainCallSendsTheMessagesAndReadsTheCompletion) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("Four."), usage(12, 3, {{"prompt_tokens_details", {{"cached_tokens", 2}}}})));
  auto invoker = builtin_invoker(fake);
  // The id joins the provider prefix, the class path and the model name.
  EXPECT_EQ(invoker->model_id(), "langchain/langchain_openai.ChatOpenAI:gpt-4o-mini");

  auto output = vorn_test::run(invoker->invoke("What is 2 + 2?"));
  EXPECT_EQ(output.text(), "Four.");
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 2);

  const auto request = fake.last_request();
  EXPECT_EQ(request.header("authorization"), "Bearer sk-lc");
  // User text goes out as a list of typed parts, and the temperature from model_kwargs reaches the
  // body.
  EXPECT_EQ(request.json(),
            (Json{{"model", "gpt-4o-mini"},
                  {"messages", Json::array({{{"role", "user"},
                                             {"content", Json::array({{{"type", "text"}, {"text", "What is 2 + 2?"}}})}}})},
                  {"temperature", 0.2}}));
}

TEST(LangChainBuiltInChatModel, AStreamedCallAsksForUsageAndEmitsOneBlock) {
  // The same stream is run at two piece_size settings of the fake and must give identical results,
  // including for the non-ASCII character.
  for (std::size_t piece_size : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(piece_size);
    ChatCompletionsFake fake;
    fake.stream({chat_chunk({{"role", "assistant"}, {"content", ""}}), chat_chunk({{"content", "Hé"}}),
                 chat_chunk({{"content", "llo"}}, "stop"), usage_chunk(usage(5, 2))},
                {.piece_size = piece_size});
    auto streamed = vorn_test::stream_call(builtin_invoker(fake));
    EXPECT_EQ(streamed.recorded->types(),
              (std::vector<std::string>{"response_start", "response", "response", "response_end"}));
    EXPECT_EQ(streamed.output.text(), "Héllo");
    EXPECT_EQ(streamed.output.token_usage->output_tokens, 2);
    EXPECT_EQ(streamed.output.finish_details, (Json{{"finish_reason", "stop"}}));
    const Json sent = fake.last_body();
    EXPECT_EQ(sent["stream"], true);
    // Streaming asks for usage through stream_options, which is how the final usage-only chunk
    // comes to be sent.
    EXPECT_EQ(sent["stream_options"], (Json{{"include_usage", true}}));
    EXPECT_FALSE(sent.contains("stream_usage"));
  }
}

TEST(LangChainBuiltInChatModel, AStreamCutBeforeItsEndIsAnError) {
  ChatCompletionsFake fake;
  // The stream ends without its done marker, which counts as a failure rather than a short answer.
  fake.stream({chat_chunk({{"content", "Hel"}})}, {.done = false});
  EXPECT_THROW(vorn_test::stream_call(builtin_invoker(fake)), exceptions::BaseInvokerError);
}

TEST(LangChainBuiltInChatModel, TheToolLoopRunsThroughTheEndpoint) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    ChatCompletionsFake fake;
    if (streamed) {
      // Tool-call arguments are split across chunks; later pieces share index 0 and omit the id
      // and name.
      fake.stream({chat_chunk({{"tool_calls", {tool_call_piece(0, "call_1", "lookup", "{\"city\": ")}}}),
                   chat_chunk({{"tool_calls", {tool_call_piece(0, std::nullopt, std::nullopt, "\"Oslo\"}")}}}, "tool_calls")});
      fake.stream({chat_chunk({{"content", "Sunny."}}, "stop")});
    } else {
      fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {chat_tool_call("call_1", "lookup", "{\"city\": \"Oslo\"}")}}})));
      fake.reply(chat_completion(assistant_message("Sunny.")));
    }
    auto invoker = builtin_invoker(fake, {.tools = {langchain_tool("lookup")}});
    InvokeOptions call;
    // Two requests are needed: one that returns the tool call and one that returns the final
    // answer.
    call.max_calls = 2;
    vorn_rizurodez::schema::LMOutput output;
    if (streamed) {
      output = vorn_test::stream_call(invoker, call).output;
    } else {
      output = vorn_test::run(invoker->invoke("Weather?", call));
    }
    EXPECT_EQ(output.text(), "Sunny.");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json first = requests[0].json();
    EXPECT_EQ(first["tools"],
              Json::array({{{"type", "function"},
                            {"function", {{"name", "lookup"}, {"description", "Looks something up."},
                                          {"parameters", langchain_tool("lookup").input_schema}}}}}));
    const Json second = requests[1].json()["messages"];
    // The second request holds the user turn, the assistant turn with its tool call, and the tool
    // result.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1]["role"], "assistant");
    EXPECT_EQ(second[1]["tool_calls"][0]["id"], "call_1");
    // Arguments are compared after parsing, since their serialized spacing need not match what was
    // received.
    EXPECT_EQ(Json::parse(second[1]["tool_calls"][0]["function"]["arguments"].get<std::string>()), (Json{{"city", "Oslo"}}));
    EXPECT_EQ(second[2], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny in Oslo"}}));
  }
}

TEST(LangChainBuiltInChatModel, AStructuredCallSendsTheSchemaAndParsesTheAnswer) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("{\"name\": \"Ann\"}")));
  auto invoker = builtin_invoker(fake, {.response_schema = person_schema()});
  auto output = vorn_test::run(invoker->invoke("Who?"));
  EXPECT_EQ(std::get<Json>(*output.structured_output()), (Json{{"name", "Ann"}}));
  // The schema is sent as a json_schema response_format under the name Person.
  EXPECT_EQ(fake.last_body()["response_format"],
            (Json{{"type", "json_schema"}, {"json_schema", {{"name", "Person"}, {"schema", person_schema()}}}}));
}

TEST(LangChainBuiltInChatModel, EndpointFailuresAreTranslated) {
  // Statuses map to error class names, not to codes as in the Google tests.
  const std::vector<std::pair<int, std::string>> cases = {{429, "ProviderRateLimitError"}, {401, "ProviderAuthError"}};
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    ChatCompletionsFake fake;
    fake.fail(status, {{"error", {{"message", "no"}}}});
    try {
      vorn_test::run(builtin_invoker(fake)->invoke("Hi"));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.class_name(), expected);
    }
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
