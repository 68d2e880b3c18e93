#pragma once
// The language-model invoker for the Portkey AI gateway's Universal API, a
// Chat-Completions-shaped interface in front of many providers. One of four ways to reach a
// model is chosen at construction from the arguments given:
//
//   // 1. model catalog: "@<provider-slug>/<model>"
//   auto catalog = PortkeyLMInvoker::create({.model_name = "@openai-prod/gpt-5-nano", .api_key = portkey_key});
//   // 2. a provider with its own key (3. plus `custom_host` for a self-hosted endpoint)
//   auto direct = PortkeyLMInvoker::create({.model_name = "gpt-5-nano", .provider = "openai",
//                                           .api_key = portkey_key, .provider_api_key = openai_key});
//   // 4. a gateway config id (routing, fallbacks and load balancing set up on the gateway)
//   auto routed = PortkeyLMInvoker::create({.api_key = portkey_key, .config = "pc-routing-1"});
//
// The model travels in the request as "model". Thinking is sent as a "thinking" block with a
// token budget (at least 1024; portable `effort` is refused), and switches the gateway's
// strict OpenAI compliance off so that streamed thinking arrives in "content_blocks". The
// gateway client never retries: the invoker's retry configuration is the only retry loop.
// `model_kwargs` holds further client options ("base_url" of a self-hosted gateway,
// "default_headers"), laid over the derived ones; an option the client does not take is
// refused at construction.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace provider_clients::portkey {
class AsyncPortkey;
}

namespace vorn_rizurodez::lm_invoker {

inline constexpr std::int64_t MIN_THINKING_BUDGET = 1024;
inline constexpr std::string_view VALID_AUTH_METHODS =
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: https://portkey.ai/docs/product/ai-gateway/universal-api";

class PortkeyLMInvoker : public OpenAIChatCompletionsLMInvoker {
  class PortkeyKey {
    friend class PortkeyLMInvoker;
    PortkeyKey() = default;
  };

 public:
  struct Options {
    std::optional<std::string> model_name;
    std::optional<std::string> portkey_api_key;  // deprecated: use `api_key` (and `provider_api_key`)
    std::optional<std::string> provider;
    std::optional<std::string> api_key;  // the Portkey key; PORTKEY_API_KEY at the gateway's own address when absent
    std::optional<std::string> config;
    std::optional<std::string> provider_api_key;
    std::optional<std::string> custom_host;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    ThinkingInput thinking = false;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // RizurodezValueError for thinking with an effort or a budget under 1024, all three keys
  // together, a provider without its key, no authentication method, or a `model_kwargs`
  // option the gateway client does not take.
  static std::shared_ptr<PortkeyLMInvoker> create(Options options);
  PortkeyLMInvoker(PortkeyKey, Options options);
  ~PortkeyLMInvoker() override;

  // The retained client. RizurodezRuntimeError in the ephemeral lifecycle.
  std::shared_ptr<provider_clients::portkey::AsyncPortkey> client() const;
  // The options of every client: "api_key", "max_retries" (0), "request_timeout" (ms),
  // "strict_open_ai_compliance", the authentication entries, then `model_kwargs`.
  const Json& client_kwargs() const { return portkey_client_kwargs_; }

  boost::asio::awaitable<void> release_resources() override;
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  PortkeyLMInvoker(const PortkeyLMInvoker& other);

  // The authentication entries of the chosen method, in order: "config"; or "custom_host",
  // "provider", "Authorization" as the method uses them.
  Json _determine_auth_method(const std::optional<std::string>& model_name, const std::optional<std::string>& provider,
                              const std::optional<std::string>& provider_api_key,
                              const std::optional<std::string>& config,
                              const std::optional<std::string>& custom_host) const;
  void _build_config() override;
  // Streamed thinking: the "thinking" text in the delta of the first of "content_blocks".
  std::optional<std::string> _extract_thinking_content(const Json& delta) const override;
  // Complete replies keep the family's reading of thinking.
  void _process_thinking(const Json& message, schema::LMOutput& output) const override;

  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;

 private:
  // The "thinking" block of the request; none when thinking is off. Refuses an effort and
  // a budget under MIN_THINKING_BUDGET.
  std::optional<Json> thinking_block() const;

  Json portkey_client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> portkey_clients_;
};

}  // namespace vorn_rizurodez::lm_invoker
