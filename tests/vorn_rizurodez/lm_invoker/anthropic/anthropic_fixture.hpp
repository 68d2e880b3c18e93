#pragma once
// Shared pieces of the Anthropic invoker tests: invokers pointed at the loopback fake.
//
//   vorn_test::AnthropicFake fake;
//   auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {weather}});
//   LMOutput output = vorn_test::run(invoker->invoke("Hi"));

#include <memory>

#include "net/http_client.hpp"
#include "support/anthropic_fake.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"

namespace vorn_test {

inline constexpr const char* kAnthropicInvokerKey = "sk-ant-invoker-key";

// A persistent client whose transport opens one connection per request: every test runs on
// its own io_context, so no pooled connection may outlive a run.
inline std::shared_ptr<const vorn_rizurodez::schema::ClientConfig> anthropic_one_shot_config() {
  return vorn_rizurodez::schema::ClientConfig::create(
      {.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>(
           vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot})});
}

// An invoker on the fake; name, key, base URL and (unless `ephemeral`) a one-shot
// persistent client are filled in.
inline std::shared_ptr<vorn_rizurodez::lm_invoker::AnthropicLMInvoker> anthropic_invoker(
    const AnthropicFake& fake, vorn_rizurodez::lm_invoker::AnthropicLMInvoker::Options options = {},
    bool ephemeral = false) {
  if (options.model_name.empty()) options.model_name = "claude-test";
  if (!options.api_key) options.api_key = kAnthropicInvokerKey;
  Json kwargs = options.model_kwargs.value_or(Json::object());
  kwargs["base_url"] = fake.base_url();
  options.model_kwargs = kwargs;
  if (!options.client_config && !ephemeral) options.client_config = anthropic_one_shot_config();
  return vorn_rizurodez::lm_invoker::AnthropicLMInvoker::create(std::move(options));
}

inline vorn_core::Tool anthropic_weather_tool() {
  return vorn_core::Tool::from_function("weather", "Weather of a city.",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                        [](Json args) { return Json("sunny in " + args.value("city", std::string("?"))); });
}

}  // namespace vorn_test
