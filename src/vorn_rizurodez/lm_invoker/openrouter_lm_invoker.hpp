#pragma once
// The language-model invoker for OpenRouter, a gateway that routes each request to one of
// several upstream providers behind one Chat-Completions-compatible interface.
//
//   auto invoker = OpenRouterLMInvoker::create({
//       .model_name = "openai/gpt-4.1-mini",                              // key from OPENROUTER_API_KEY
//       .provider = std::vector<std::string>{"openai", "together"},      // sent as {"order": [...]}
//       .tools = {NativeTool::web_search()},                             // OpenRouter's web-search server tool
//   });
//
// Every request carries the provider preferences as the body's top-level "provider" object;
// web search is the one native tool; annotations of replies and chunks become citations.
// Failures are resolved by OpenRouter's extraction strategy (the model id's provider).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/utils/openrouter.hpp"

namespace vorn_rizurodez::lm_invoker {

inline constexpr std::string_view OPENROUTER_URL = "https://openrouter.ai/api/v1";

class OpenRouterLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;  // empty or absent: OPENROUTER_API_KEY
    std::optional<utils::OpenRouterProviderArg> provider;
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
    bool include_raw_response = false;
  };

  // RizurodezValueError when no key is given or found, before anything else.
  static std::shared_ptr<OpenRouterLMInvoker> create(Options options);
  OpenRouterLMInvoker(ConstructionKey, Options options);

  // A copy sharing the client state.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

  // The provider preference object sent as "provider" (null: none).
  const Json& provider_config() const { return provider_config_; }

 protected:
  OpenRouterLMInvoker(const OpenRouterLMInvoker& other) = default;
  void _build_config() override;
  void _process_citations(const Json& response, schema::LMOutput& output) const override;
  static Json _format_native_tool(const schema::NativeTool& tool);

 private:
  OpenRouterLMInvoker(std::string api_key, Options&& options);

  Json provider_config_;
};

}  // namespace vorn_rizurodez::lm_invoker
