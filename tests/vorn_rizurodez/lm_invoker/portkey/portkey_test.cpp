// The Portkey invoker against a loopback gateway: the four authentication methods as client
// options, routing headers and log lines; the refusals; thinking blocks and streamed
// thinking from "content_blocks"; the client options and lifecycle; no retries but the
// invoker's own.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chat_completions_fake.hpp"
#include "support/error_message.hpp"
#include "support/portkey_fake.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "net/http_client.hpp"
#include "provider_clients/portkey/async_portkey.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/portkey_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using vorn_test::chat_chunk;
using vorn_test::ChatCompletionsFake;

// Every test reaches the fake through `model_kwargs`' "base_url", as a self-hosted gateway is reached.
PortkeyLMInvoker::Options on_gateway(const ChatCompletionsFake& gateway, PortkeyLMInvoker::Options options) {
  // The model kwargs start from the caller's value or an empty object; only "base_url" is set, and
  // any other keys are kept.
  Json kwargs = options.model_kwargs.value_or(Json::object());
  kwargs["base_url"] = gateway.base_url();
  options.model_kwargs = kwargs;
  return options;
}

// rfind with position 0 only matches at the start, so this keeps the INFO lines that begin with
// "Using Portkey".
std::vector<std::string> info_lines(const vorn_test::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.messages(vorn_core::LogLevel::INFO)) {
    if (line.rfind("Using Portkey", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(PortkeyAuthentication, EachMethodRoutesTheCall) {
  // Each case gives the options, the routing headers the gateway must receive, the authentication
  // lines logged during construction, and the request's model.
  struct Case {
    const char* name;
    PortkeyLMInvoker::Options options;
    Json routing;  // the headers the gateway received
    std::vector<std::string> logs;
    Json model;    // the request's "model", null when absent
  };
  // A config id selects Config ID authentication and sends only the api key and config headers,
  // even with provider, key and custom host given. A model name starting with "@" and holding a
  // slash selects the catalog. A provider starting with "@" is sent as a header and its key is
  // dropped. A plain provider adds Authorization, prefixing "Bearer " only when the key lacks it,
  // and logs a second line once Authorization is added.
  const Case cases[] = {
      {"config id wins over everything",
       {.model_name = "gpt-5-nano", .provider = "openai", .api_key = "pk-1", .config = "pc-route",
        .provider_api_key = "sk-openai", .custom_host = "https://llm.internal"},
       {{"x-portkey-api-key", "pk-1"}, {"x-portkey-config", "pc-route"}},
       {"Using Portkey Config ID authentication with parameters: ['config']"},
       "gpt-5-nano"},
      {"model catalog, combined form",
       {.model_name = "@openai-custom/gpt-5-nano", .provider = "openai", .api_key = "pk-1", .provider_api_key = "sk-openai"},
       {{"x-portkey-api-key", "pk-1"}},
       {"Using Portkey Model Catalog authentication with parameters: []"},
       "@openai-custom/gpt-5-nano"},
      {"model catalog with a custom host",
       {.model_name = "@self/llama", .api_key = "pk-1", .custom_host = "https://llm.internal"},
       {{"x-portkey-api-key", "pk-1"}, {"x-portkey-custom-host", "https://llm.internal"}},
       {"Using Portkey Model Catalog authentication with parameters: ['custom_host']"},
       "@self/llama"},
      {"model catalog, separate form: the provider key is ignored",
       {.model_name = "gpt-5-nano", .provider = "@openai-custom", .api_key = "pk-1", .provider_api_key = "sk-openai"},
       {{"x-portkey-api-key", "pk-1"}, {"x-portkey-provider", "@openai-custom"}},
       {"Using Portkey Provider authentication with parameters: ['provider']"},
       "gpt-5-nano"},
      {"direct provider",
       {.model_name = "gpt-5-nano", .provider = "openai", .api_key = "pk-1", .provider_api_key = "sk-openai"},
       {{"x-portkey-api-key", "pk-1"}, {"x-portkey-provider", "openai"}, {"authorization", "Bearer sk-openai"}},
       {"Using Portkey Provider authentication with parameters: ['provider']",
        "Using Portkey Provider authentication with parameters: ['provider', 'Authorization']"},
       "gpt-5-nano"},
      {"direct provider at a custom host, no model",
       {.provider = "openai", .api_key = "pk-1", .provider_api_key = "Bearer sk-openai", .custom_host = "https://llm.internal"},
       {{"x-portkey-api-key", "pk-1"}, {"x-portkey-custom-host", "https://llm.internal"}, {"x-portkey-provider", "openai"},
        {"authorization", "Bearer sk-openai"}},
       {"Using Portkey Provider authentication with parameters: ['custom_host', 'provider']",
        "Using Portkey Provider authentication with parameters: ['custom_host', 'provider', 'Authorization']"},
       nullptr},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ChatCompletionsFake gateway("/v1");
    gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
    vorn_test::LogCapture logs;
    auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, test_case.options));
    EXPECT_EQ(info_lines(logs), test_case.logs);
    // No log record may contain the provider's key.
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("sk-openai"), std::string::npos);
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "ok");
    // Header order is the transport's: compare as sets of entries.
    EXPECT_EQ(nlohmann::json::parse(vorn_test::portkey_headers(gateway.last_request()).dump()),
              nlohmann::json::parse(test_case.routing.dump()));
    const Json body = gateway.last_body();
    // The last case has no model_name, so the body has no "model" key and is compared as null.
    EXPECT_EQ(body.contains("model") ? body["model"] : Json(nullptr), test_case.model);
    // A call without an emitter is sent with stream set to false.
    EXPECT_EQ(body["stream"], false);

    // The same route for a streamed call, which asks for no usage options of its own.
    gateway.stream({chat_chunk({{"content", "o"}}), chat_chunk({{"content", "k"}}, "stop")});
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions call;
    call.event_emitter = emitter;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi", call)).text(), "ok");
    EXPECT_EQ(recorded->joined_values("response"), "ok");
    EXPECT_EQ(nlohmann::json::parse(vorn_test::portkey_headers(gateway.last_request()).dump()),
              nlohmann::json::parse(test_case.routing.dump()));
    EXPECT_TRUE(gateway.last_body()["stream"].get<bool>());
    // The streamed body sets stream to true but carries no stream_options.
    EXPECT_FALSE(gateway.last_body().contains("stream_options"));
  }
}

// Under a config id, custom_host still becomes the path of the parsed model id, but it is left out
// of the client kwargs, so no custom host header is sent, as the first routing case shows.
TEST(PortkeyAuthentication, CustomHostIsThePathOfTheModelIdEvenUnderAConfig) {
  auto invoker = PortkeyLMInvoker::create({.model_name = "m", .api_key = "pk", .config = "pc", .custom_host = "https://h"});
  EXPECT_EQ(invoker->parsed_model_id().path, "https://h");
  EXPECT_FALSE(invoker->client_kwargs().contains("custom_host"));
}

TEST(PortkeyAuthentication, Refusals) {
  struct Case {
    const char* name;
    PortkeyLMInvoker::Options options;
    std::string message;
  };
  // The "no method" case holds no slash, so it is not a catalog name. The effort case gives no
  // authentication at all, so its message shows thinking is checked first. Client options must be
  // a mapping, may only hold the client's own keys, and must keep max_retries at 0.
  const Case cases[] = {
      {"no method: a catalog name without a slash", {.model_name = "@openai-custom", .api_key = "pk"},
       "No authentication method provided. Valid authentication methods:\n" + std::string(VALID_AUTH_METHODS) +
           ". Provide one of the valid authentication methods and retry."},
      {"a provider without its key", {.provider = "openai", .api_key = "pk", .provider_api_key = ""},
       "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry."},
      {"all three keys", {.portkey_api_key = "pk-old", .provider = "openai", .api_key = "a", .provider_api_key = "b"},
       "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for Portkey API "
       "key and `provider_api_key` for provider API key."},
      {"thinking effort (checked before the authentication)",
       {.thinking = schema::ThinkingConfig({.enabled = true, .effort = "high"})},
       "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`."},
      {"a budget under 1024",
       {.provider = "@p", .thinking = schema::ThinkingConfig({.kwargs = {{"budget_tokens", 1023}}})},
       "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
       "and retry."},
      {"a client option the gateway client does not take", {.provider = "@p", .model_kwargs = Json{{"timeout", 5}}},
       "Invalid `model_kwargs`: unknown Portkey client option 'timeout'. Pass only options of the Portkey client and "
       "retry."},
      {"client retries", {.provider = "@p", .model_kwargs = Json{{"max_retries", 2}}},
       "Invalid `model_kwargs`: Portkey client option 'max_retries' must be 0: retries belong to the invoker. Pass only "
       "options of the Portkey client and retry."},
      {"client options that are no mapping (a value error here, unlike the other providers)",
       {.provider = "@p", .model_kwargs = Json::array({"timeout"})},
       "`model_kwargs` must be a mapping. Pass a mapping of client options and retry."},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Every refusal is a value error raised by create, before any request is made.
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { PortkeyLMInvoker::create(test_case.options); }),
              test_case.message);
  }
}

TEST(PortkeyAuthentication, DeprecatedPortkeyKey) {
  struct Case {
    const char* name;
    PortkeyLMInvoker::Options options;
    Json api_key;
    Json authorization;
  };
  // Given alone, the deprecated key becomes the client's api_key. Given with api_key, api_key is
  // taken as the provider's key and stored as Authorization without a "Bearer " prefix. Both cases
  // log the deprecation warning.
  const Case cases[] = {
      {"alone", {.portkey_api_key = "pk-old", .provider = "@p"}, "pk-old", nullptr},
      {"with api_key holding the provider's key", {.portkey_api_key = "pk-old", .provider = "openai", .api_key = "sk-p"},
       "pk-old", "sk-p"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    vorn_test::LogCapture logs;
    auto invoker = PortkeyLMInvoker::create(test_case.options);
    EXPECT_EQ(invoker->client_kwargs()["api_key"], test_case.api_key);
    EXPECT_EQ(invoker->client_kwargs().contains("Authorization") ? invoker->client_kwargs()["Authorization"] : Json(nullptr),
              test_case.authorization);
    EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "`portkey_api_key` is deprecated and will be removed in v0.7."));
  }
}

TEST(PortkeyClient, OptionsCarryTheTimeLimitAndNoRetries) {
  auto plain = PortkeyLMInvoker::create({.provider = "@p"});
  // By default the client gets no retries and a 30000.0 ms request timeout, with a null api key
  // and a null compliance flag.
  EXPECT_EQ(plain->client_kwargs().dump(),
            R"({"api_key":null,"max_retries":0,"request_timeout":30000.0,"strict_open_ai_compliance":null,"provider":"@p"})");
  // fast_retries with 2.5 s gives 2500.0 ms, retries stay 0, and thinking set to true sets
  // strict_open_ai_compliance to false.
  auto timed = PortkeyLMInvoker::create({.provider = "@p", .retry_config = vorn_test::fast_retries(3, 2.5), .thinking = true});
  EXPECT_EQ(timed->client_kwargs()["request_timeout"], 2500.0);
  EXPECT_EQ(timed->client_kwargs()["max_retries"], 0);
  EXPECT_EQ(timed->client_kwargs()["strict_open_ai_compliance"], false);

  // A failing attempt is sent once by the client and retried by the invoker only.
  ChatCompletionsFake gateway("/v1");
  // One 503 is followed by a success; with one invoker retry the gateway sees exactly 2 requests,
  // so the client added no retries of its own.
  gateway.fail(503, {{"error", {{"message", "busy"}}}});
  gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
  auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@p", .retry_config = vorn_test::fast_retries(1, 5.0)}));
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "ok");
  EXPECT_EQ(gateway.requests().size(), 2u);
  // Another 503 under the default retry config adds exactly one request, for 3 in all, and ends in
  // a BaseInvokerError.
  gateway.fail(503, {{"error", {{"message", "busy"}}}});
  auto once = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@p"}));
  EXPECT_THROW(vorn_test::run(once->invoke("Hi")), exceptions::BaseInvokerError);
  EXPECT_EQ(gateway.requests().size(), 3u);
}

TEST(PortkeyClient, LifecycleAndCallerTransport) {
  // An ephemeral invoker keeps no client, so client() refuses.
  auto ephemeral = PortkeyLMInvoker::create({.provider = "@p"});
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezRuntimeError>([&] { ephemeral->client(); }),
            "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
            "lifecycle and retry.");
  ChatCompletionsFake gateway("/v1");
  gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("kept")));
  vorn_net::ClientOptions transport;
  transport.lifecycle = vorn_net::Lifecycle::one_shot;
  auto config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT,
                                              .http_client = std::make_shared<vorn_net::HttpClient>(transport)});
  // A persistent config with the caller's own HTTP client keeps one client whose base_url comes
  // from the model kwargs, and the same object is returned before and after a call.
  auto persistent = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@p", .client_config = config}));
  auto kept = persistent->client();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->base_url(), gateway.base_url());
  EXPECT_EQ(vorn_test::run(persistent->invoke("Hi")).text(), "kept");
  EXPECT_EQ(persistent->client(), kept);
  // The persistent client is released explicitly at the end.
  vorn_test::run(persistent->release_resources());
}

TEST(PortkeyClient, EnvironmentKeyOnlyForTheGatewaysOwnAddress) {
  // PORTKEY_API_KEY is set, yet no x-portkey-api-key header reaches the loopback address given as
  // base_url.
  vorn_test::ScopedEnv key("PORTKEY_API_KEY", "pk-from-env");
  ChatCompletionsFake gateway("/v1");
  gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
  auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@p"}));
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_FALSE(vorn_test::portkey_headers(gateway.last_request()).contains("x-portkey-api-key"));
}

TEST(PortkeyThinking, RequestFragment) {
  struct Case {
    const char* name;
    ThinkingInput thinking;
    Json fragment_thinking;  // null: no "thinking" entry
  };
  // thinking set to true sends type "enabled" with a 1024 budget; a budget of exactly 1024 is
  // accepted; a "type" in kwargs replaces "enabled"; when thinking is disabled nothing is sent and
  // its effort is not refused. The compliance header is "false" exactly when "thinking" is in the
  // body.
  const Case cases[] = {
      {"enabled, no kwargs", true, {{"type", "enabled"}, {"budget_tokens", 1024}}},
      {"budget 1024 accepted", schema::ThinkingConfig({.kwargs = {{"budget_tokens", 1024}}}),
       {{"type", "enabled"}, {"budget_tokens", 1024}}},
      {"kwargs type replaces enabled", schema::ThinkingConfig({.kwargs = {{"type", "adaptive"}, {"budget_tokens", 4096}}}),
       {{"type", "adaptive"}, {"budget_tokens", 4096}}},
      {"disabled with an effort", schema::ThinkingConfig({.enabled = false, .effort = "high"}), nullptr},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ChatCompletionsFake gateway("/v1");
    gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
    auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.model_name = "claude", .provider = "@anthropic",
                                                                 .thinking = test_case.thinking}));
    vorn_test::run(invoker->invoke("Hi"));
    const Json body = gateway.last_body();
    EXPECT_EQ(body.contains("thinking") ? body["thinking"] : Json(nullptr), test_case.fragment_thinking);
    const Json routing = vorn_test::portkey_headers(gateway.last_request());
    if (test_case.fragment_thinking.is_null()) {
      EXPECT_FALSE(routing.contains("x-portkey-strict-open-ai-compliance"));
    } else {
      EXPECT_EQ(routing["x-portkey-strict-open-ai-compliance"], "false");
    }
  }
}

TEST(PortkeyThinking, StreamedThinkingComesFromContentBlocks) {
  // Each piece_size, 0 included, must give the same events and output, so the parsing cannot
  // depend on where the stream is cut.
  for (std::size_t piece_size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
    SCOPED_TRACE(piece_size);
    ChatCompletionsFake gateway("/v1");
    // Only deltas under "content_blocks" carry thinking; the chunks after them carry none, and a
    // streamed "reasoning_content" is not read.
    gateway.stream({vorn_test::thinking_block_chunk("Two and "), vorn_test::thinking_block_chunk("two."),
                    // Deltas that carry no thinking: no blocks, an empty list, a first block without "delta",
                    // and reasoning under the family's own fields, which this gateway does not use.
                    chat_chunk({{"content_blocks", Json::array()}}),
                    chat_chunk({{"content_blocks", Json::array({{{"index", 0}}})}}),
                    chat_chunk({{"reasoning_content", "not read"}}),
                    chat_chunk({{"content", "4"}}, "stop"), vorn_test::usage_chunk(vorn_test::usage(8, 3))},
                   {.piece_size = piece_size});
    auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@anthropic", .thinking = true}));
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions call;
    call.event_emitter = emitter;
    const auto output = vorn_test::run(invoker->invoke("2+2?", call));
    // Each thinking chunk gives one "thinking" event, and the thinking events come before the
    // response events.
    EXPECT_EQ(recorded->types(), (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end",
                                                           "response_start", "response", "response_end"}));
    EXPECT_EQ(recorded->joined_values("thinking"), "Two and two.");
    ASSERT_EQ(output.thinkings().size(), 1u);
    EXPECT_EQ(output.thinkings()[0].thinking, "Two and two.");
    EXPECT_EQ(output.text(), "4");
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->input_tokens, 8);
  }
}

TEST(PortkeyThinking, CompleteRepliesKeepTheFamilysReasoningFields) {
  ChatCompletionsFake gateway("/v1");
  // In a complete reply, unlike a streamed one, "reasoning_content" is read as thinking.
  gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("4", {{"reasoning_content", "Add them."}})));
  auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.provider = "@anthropic", .thinking = true}));
  const auto output = vorn_test::run(invoker->invoke("2+2?"));
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "Add them.");
}

TEST(PortkeyRequest, ToolsSchemaAndVideoRefusal) {
  ChatCompletionsFake gateway("/v1");
  gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
  vorn_core::Tool tool;
  tool.name = "lookup";
  tool.description = "Looks up.";
  tool.input_schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  tool.func = [](Json) -> boost::asio::awaitable<Json> { co_return Json("x"); };
  // The tool is sent in function form, and the call's temperature goes into the body next to the
  // model.
  auto invoker = PortkeyLMInvoker::create(on_gateway(gateway, {.model_name = "gpt-5-nano", .provider = "@p", .tools = {tool}}));
  vorn_test::run(invoker->invoke("Hi", {.hyperparameters = Json{{"temperature", 0.1}}}));
  const Json body = gateway.last_body();
  EXPECT_EQ(body["tools"][0]["function"]["name"], "lookup");
  EXPECT_EQ(body["model"], "gpt-5-nano");
  EXPECT_EQ(body["temperature"], 0.1);
  // "stream" given as a hyperparameter is refused as a ProviderInvalidArgsError.
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi", {.hyperparameters = Json{{"stream", true}}})),
               exceptions::ProviderInvalidArgsError);
  // Video is not among the attachment types this invoker accepts.
  EXPECT_EQ(invoker->traits().supported_attachments.count(schema::AttachmentType::VIDEO), 0u);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
