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

struct Provider {
  std::string name;
  std::unique_ptr<vorn_test::SecureEndpoint> secure;  // fixed endpoints
  std::unique_ptr<ChatCompletionsFake> plain;         // endpoints given by URL
  Factory make;
  std::string key;
  bool schema_by_tool = false;  // DeepSeek answers a schema through a forced tool

  ChatCompletionsFake& fake() { return secure ? secure->fake : *plain; }
};

std::vector<Provider> providers() {
  std::vector<Provider> all;
  {
    Provider generic{.name = "generic", .plain = std::make_unique<ChatCompletionsFake>(), .key = "sk-generic"};
    generic.make = [fake = generic.plain.get()](auto tools, auto schema) {
      return vorn_test::generic_invoker(*fake, {.api_key = "sk-generic", .tools = std::move(tools), .response_schema = schema});
    };
    all.push_back(std::move(generic));
  }
  {
    Provider groq{.name = "table provider (groq)",
                  .secure = std::make_unique<vorn_test::SecureEndpoint>("api.groq.com", "/openai/v1"),
                  .key = "gsk-test"};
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

const Json kAnswerSchema = {
    {"title", "Answer"}, {"type", "object"}, {"properties", {{"value", {{"type", "integer"}}}}}, {"required", {"value"}}};

TEST(ChatCompletionsProviders, PlainStreamedToolLoopAndStructuredCalls) {
  for (auto& provider : providers()) {
    SCOPED_TRACE(provider.name);
    ChatCompletionsFake& fake = provider.fake();

    // Plain.
    auto invoker = provider.make({vorn_test::weather_tool()}, std::nullopt);
    fake.reply(chat_completion(assistant_message("Hello.")));
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "Hello.");
    EXPECT_EQ(fake.last_request().header("authorization"), "Bearer " + provider.key);

    // Streamed.
    fake.stream({chat_chunk({{"content", "Str"}}), chat_chunk({{"content", "eamed"}}, "stop")});
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions streamed;
    streamed.event_emitter = emitter;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi", streamed)).text(), "Streamed");
    EXPECT_EQ(recorded->joined_values("response"), "Streamed");

    // A tool loop: the call, its result sent back, the final answer.
    fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {chat_tool_call("call_1", "get_weather", R"({"city": "Oslo"})")}}})));
    fake.reply(chat_completion(assistant_message("It is sunny in Oslo.")));
    InvokeOptions loop;
    loop.max_calls = 2;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Weather in Oslo?", loop)).text(), "It is sunny in Oslo.");
    const Json sent = fake.last_body();
    const Json& messages = sent["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(messages[2], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny in Oslo"}}));

    // Structured.
    auto structured = provider.make({}, kAnswerSchema);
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
