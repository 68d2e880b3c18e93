// Every class of the family end to end against its endpoint's fake: a plain call, a streamed
// call, a tool loop and a structured answer, each with its own key on the wire.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/snowflake_lm_invoker.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using vorn_test::assistant_message;
using vorn_test::chat_chunk;
using vorn_test::chat_completion;
using vorn_test::chat_tool_call;
using vorn_test::ChatCompletionsFake;

using Factory = std::function<std::shared_ptr<OpenAIChatCompletionsLMInvoker>(std::vector<schema::LMTool>,
                                                                                std::optional<Json>)>;

// Each entry sets exactly one of secure or plain; fake() returns whichever is set.
struct Provider {
  std::string name;
  std::unique_ptr<vorn_test::SecureEndpoint> secure;  // fixed endpoints
  std::unique_ptr<ChatCompletionsFake> plain;         // endpoints given by URL
  Factory make;
  std::string key;
  bool schema_by_tool = false;  // DeepSeek answers a schema through a forced tool

  ChatCompletionsFake& fake() { return secure ? secure->fake : *plain; }
};

// Each fake is held by unique_ptr, so moving a Provider into the vector leaves the fake where it
// was and the raw pointers captured by make stay valid.
std::vector<Provider> providers() {
  std::vector<Provider> all;
  {
    Provider generic{.name = "generic", .plain = std::make_unique<ChatCompletionsFake>(), .key = "sk-generic"};
    // The generic class gets the fake's own loopback URL, so it needs no TLS.
    generic.make = [fake = generic.plain.get()](auto tools, auto schema) {
      return vorn_test::generic_invoker(*fake, {.api_key = "sk-generic", .tools = std::move(tools), .response_schema = schema});
    };
    all.push_back(std::move(generic));
  }
  {
    Provider groq{.name = "table provider (groq)",
                  .secure = std::make_unique<vorn_test::SecureEndpoint>("api.groq.com", "/openai/v1"),
                  .key = "gsk-test"};
    // The real groq URL goes to the invoker, and TLS plus the resolver in the endpoint's config
    // route it to the fake.
    groq.make = [endpoint = groq.secure.get()](auto tools, auto schema) {
      return OpenAIChatCompletionsLMInvoker::create({.model_name = "llama",
                                                     .api_key = "gsk-test",
                                                     .base_url = "https://api.groq.com/openai/v1",
                                                     .tools = std::move(tools),
                                                     .response_schema = schema,
                                                     .client_config = endpoint->client_config()});
    };
    all.push_back(std::move(groq));
  }
  {
    Provider deepseek{.name = "deepseek",
                      .secure = std::make_unique<vorn_test::SecureEndpoint>("api.deepseek.com", "/v1"),
                      .key = "ds-test",
                      .schema_by_tool = true};
    deepseek.make = [endpoint = deepseek.secure.get()](auto tools, auto schema) -> std::shared_ptr<OpenAIChatCompletionsLMInvoker> {
      return DeepSeekLMInvoker::create({.model_name = "deepseek-chat",
                                        .api_key = "ds-test",
                                        .tools = std::move(tools),
                                        .response_schema = schema,
                                        .client_config = endpoint->client_config()});
    };
    all.push_back(std::move(deepseek));
  }
  {
    Provider openrouter{.name = "openrouter",
                        .secure = std::make_unique<vorn_test::SecureEndpoint>("openrouter.ai", "/api/v1"),
                        .key = "or-test"};
    openrouter.make = [endpoint = openrouter.secure.get()](auto tools, auto schema) -> std::shared_ptr<OpenAIChatCompletionsLMInvoker> {
      // Every OpenRouter invoker also gets the native web search tool on top of the tools passed
      // in.
      tools.push_back(schema::NativeTool(schema::NativeToolType::WEB_SEARCH));
      return OpenRouterLMInvoker::create({.model_name = "openai/gpt-test",
                                          .api_key = "or-test",
                                          .provider = std::string("openai"),
                                          .tools = std::move(tools),
                                          .response_schema = schema,
                                          .client_config = endpoint->client_config()});
    };
    all.push_back(std::move(openrouter));
  }
  {
    Provider sea_lion{.name = "sea-lion",
                      .secure = std::make_unique<vorn_test::SecureEndpoint>("api.sea-lion.ai", "/v1"),
                      .key = "sl-test"};
    sea_lion.make = [endpoint = sea_lion.secure.get()](auto tools, auto schema) -> std::shared_ptr<OpenAIChatCompletionsLMInvoker> {
      return SeaLionLMInvoker::create({.model_name = "aisingapore/sea-lion",
                                       .api_key = "sl-test",
                                       .tools = std::move(tools),
                                       .response_schema = schema,
                                       .client_config = endpoint->client_config()});
    };
    all.push_back(std::move(sea_lion));
  }
  {
    // Snowflake has no fixed endpoint, so a plain fake serves its path prefix and the invoker is
    // given that fake's URL.
    Provider snowflake{.name = "snowflake",
                       .plain = std::make_unique<ChatCompletionsFake>("/api/v2/cortex/v1"),
                       .key = "pat-test"};
    snowflake.make = [fake = snowflake.plain.get()](auto tools, auto schema) -> std::shared_ptr<OpenAIChatCompletionsLMInvoker> {
      return SnowflakeLMInvoker::create({.model_name = "claude",
                                         .base_url = fake->base_url(),
                                         .api_key = "pat-test",
                                         .tools = std::move(tools),
                                         .response_schema = schema,
                                         .client_config = vorn_test::chat_client_config()});
    };
    all.push_back(std::move(snowflake));
  }
  return all;
}

// The title "Answer" is also the tool name DeepSeek's structured reply uses below.
const Json kAnswerSchema = {
    {"title", "Answer"}, {"type", "object"}, {"properties", {{"value", {{"type", "integer"}}}}}, {"required", {"value"}}};

// The same invoker and fake serve four calls in turn: plain, streamed, a tool loop and a
// structured answer. Each reply is queued just before the call that consumes it, and replies are
// read in the order they were queued.
TEST(ChatCompletionsProviders, PlainStreamedToolLoopAndStructuredCalls) {
  for (auto& provider : providers()) {
    SCOPED_TRACE(provider.name);
    ChatCompletionsFake& fake = provider.fake();

    // Plain.
    auto invoker = provider.make({vorn_test::weather_tool()}, std::nullopt);
    fake.reply(chat_completion(assistant_message("Hello.")));
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "Hello.");
    // Each provider's own key, not any other, must reach the wire as a Bearer token.
    EXPECT_EQ(fake.last_request().header("authorization"), "Bearer " + provider.key);

    // Streamed.
    fake.stream({chat_chunk({{"content", "Str"}}), chat_chunk({{"content", "eamed"}}, "stop")});
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions streamed;
    streamed.event_emitter = emitter;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi", streamed)).text(), "Streamed");
    // The recorded response events concatenate to the same text as the final output.
    EXPECT_EQ(recorded->joined_values("response"), "Streamed");

    // A tool loop: the call, its result sent back, the final answer.
    fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {chat_tool_call("call_1", "get_weather", R"({"city": "Oslo"})")}}})));
    fake.reply(chat_completion(assistant_message("It is sunny in Oslo.")));
    InvokeOptions loop;
    // max_calls = 2 allows the tool round plus the follow-up request that yields the final answer.
    loop.max_calls = 2;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Weather in Oslo?", loop)).text(), "It is sunny in Oslo.");
    // The last body belongs to the second request: the user turn, the assistant's tool call and
    // the tool message carrying weather_tool's result.
    const Json sent = fake.last_body();
    const Json& messages = sent["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(messages[2], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny in Oslo"}}));

    // Structured.
    auto structured = provider.make({}, kAnswerSchema);
    // DeepSeek returns the schema answer as a call to the forced tool named after the schema
    // title; the others return JSON text in the content.
    if (provider.schema_by_tool) {
      fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {chat_tool_call("s", "Answer", R"({"value": 4})")}}})));
    } else {
      fake.reply(chat_completion(assistant_message(R"({"value": 4})")));
    }
    const LMOutput answer = vorn_test::run(structured->invoke("2 + 2?"));
    ASSERT_EQ(answer.structured_outputs().size(), 1u);
    EXPECT_EQ(std::get<Json>(answer.structured_outputs()[0]), (Json{{"value", 4}}));
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker

namespace vorn_rizurodez::lm_invoker {
namespace {

// A streamed annotation is emitted after the text it arrived with, and is_byok from the usage
// chunk reaches the metadata. An HTTP 402 is raised as ProviderBillingError.
TEST(ChatCompletionsProviders, OpenRouterStreamsAnnotationsLastAndNamesFailuresByItsOwnStrategy) {
  vorn_test::SecureEndpoint endpoint("openrouter.ai", "/api/v1");
  auto invoker = OpenRouterLMInvoker::create({.model_name = "a/b", .api_key = "k", .client_config = endpoint.client_config()});
  const Json annotation = {{"type", "url_citation"}, {"url_citation", {{"url", "https://example.com"}}}};
  endpoint.fake.stream({chat_chunk({{"content", "See "}}),
                        chat_chunk({{"content", "this."}, {"annotations", {annotation}}}),
                        vorn_test::usage_chunk(vorn_test::usage(5, 3, {{"is_byok", true}}))});
  const auto [output, recorded] = vorn_test::stream_chat(invoker);
  // The two content chunks merge into one text item, followed by one citation.
  ASSERT_EQ(output.outputs.size(), 2u);
  EXPECT_EQ(output.text(), "See this.");
  EXPECT_EQ(output.outputs[1].type, "citation");
  EXPECT_EQ(output.citations()[0].metadata, annotation);
  EXPECT_EQ(output.metadata["is_byok"], true);

  // 402 is exhausted credits to OpenRouter's strategy.
  endpoint.fake.fail(402, {{"error", {{"message", "Insufficient credits"}, {"code", 402}}}});
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::ProviderBillingError);
}

// With thinking = true, DeepSeek sends "thinking": {"type": "enabled"} as a top-level field rather
// than inside extra_body. Its streamed reasoning, text and cache-hit count are all read back.
TEST(ChatCompletionsProviders, DeepSeekStreamsItsReasoningAndTheRawResponseIsKeptOnRequest) {
  vorn_test::SecureEndpoint endpoint("api.deepseek.com", "/v1");
  auto reasoner = DeepSeekLMInvoker::create(
      {.model_name = "deepseek-reasoner", .api_key = "k", .thinking = true, .client_config = endpoint.client_config()});
  endpoint.fake.stream({chat_chunk({{"reasoning_content", "Think"}}), chat_chunk({{"content", "Answer"}}, "stop"),
                        vorn_test::usage_chunk(vorn_test::usage(5, 3, {{"prompt_cache_hit_tokens", 2}}))});
  const auto [output, recorded] = vorn_test::stream_chat(reasoner);
  EXPECT_EQ(output.thinkings()[0].thinking, "Think");
  EXPECT_EQ(output.text(), "Answer");
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 2);
  EXPECT_EQ(endpoint.fake.last_body()["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_FALSE(endpoint.fake.last_body().contains("extra_body"));

  ChatCompletionsFake fake;
  // With include_raw_response, a plain call keeps the completion and a streamed call keeps the
  // array of chunks under raw_response. An invoker without the option adds no such key.
  auto raw = vorn_test::generic_invoker(fake, {.include_raw_response = true});
  const Json completion = chat_completion(assistant_message("Hi"));
  fake.reply(completion);
  EXPECT_EQ(vorn_test::run(raw->invoke("Hi")).metadata["raw_response"], completion);
  const std::vector<Json> chunks = {chat_chunk({{"content", "Hi"}})};
  fake.stream(chunks);
  EXPECT_EQ(vorn_test::stream_chat(raw).output.metadata["raw_response"], Json(chunks));
  fake.reply(completion);
  EXPECT_FALSE(vorn_test::run(vorn_test::generic_invoker(fake)->invoke("Hi")).metadata.contains("raw_response"));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
