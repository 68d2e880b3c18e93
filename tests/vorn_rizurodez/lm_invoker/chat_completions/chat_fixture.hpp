#pragma once
// Invokers of the Chat Completions family pointed at a loopback fake. Providers with a fixed
// endpoint are reached over TLS: the fake serves a certificate for the provider's host and
// the transport's resolver sends that host to it.
//
//   ChatCompletionsFake fake;
//   auto invoker = generic_invoker(fake, {.tools = {weather}});
//   SecureEndpoint deepseek("api.deepseek.com", "/v1");
//   auto ds = DeepSeekLMInvoker::create({.model_name = "deepseek-chat", .api_key = "k",
//                                        .client_config = deepseek.client_config()});

#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "support/chat_completions_fake.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_test {

// Persistent, over a transport that opens one connection per request: every test runs on
// its own io_context, so no pooled connection may outlive a run.
inline std::shared_ptr<const vorn_rizurodez::schema::ClientConfig> chat_client_config(
    vorn_net::ClientOptions transport = {}) {
  transport.lifecycle = vorn_net::Lifecycle::one_shot;
  return vorn_rizurodez::schema::ClientConfig::create({.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT,
                                                       .http_client = std::make_shared<vorn_net::HttpClient>(transport)});
}

inline std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker> generic_invoker(
    const ChatCompletionsFake& fake, vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker::Options options = {}) {
  if (options.model_name.empty()) options.model_name = "test-model";
  if (!options.api_key) options.api_key = "sk-chat-test";
  options.base_url = fake.base_url();
  if (!options.client_config) options.client_config = chat_client_config();
  return vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// A streamed call ("Hi") and the events it emitted.
struct StreamedChat {
  vorn_rizurodez::schema::LMOutput output;
  std::shared_ptr<RecordingEventHandler> recorded;
};
inline StreamedChat stream_chat(const std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker>& invoker) {
  auto [emitter, recorded] = recording_emitter();
  vorn_rizurodez::lm_invoker::InvokeOptions call;
  call.event_emitter = emitter;
  auto output = run(invoker->invoke("Hi", call));
  return {std::move(output), recorded};
}

class SecureEndpoint {
 public:
  SecureEndpoint(const std::string& host, std::string prefix)
      : certificate_(make_test_certificate(host)), fake(std::move(prefix), {.tls = certificate_}) {}

  std::shared_ptr<const vorn_rizurodez::schema::ClientConfig> client_config() const {
    vorn_net::ClientOptions transport;
    transport.tls.extra_ca_pem = certificate_.certificate_pem;
    transport.resolver = vorn_net::loopback_resolver(fake.server.port());
    return chat_client_config(std::move(transport));
  }

 private:
  FakeTls certificate_;

 public:
  ChatCompletionsFake fake;
};

inline vorn_core::Tool weather_tool() {
  vorn_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "The weather of a city.";
  tool.input_schema = {{"type", "object"},
                       {"properties",
                        {{"city", {{"type", "string"}}},
                         {"options", {{"type", "object"}}},
                         {"days", {{"type", "array"}}},
                         {"note", {{"type", Json::array({"string", "null"})}}},
                         {"filter", {{"anyOf", Json::array({{{"type", "object"}}, {{"type", "null"}}})}}}}},
                       {"required", {"city"}}};
  tool.func = [](Json args) -> boost::asio::awaitable<Json> { co_return Json("sunny in " + args.value("city", std::string("?"))); };
  return tool;
}

}  // namespace vorn_test
