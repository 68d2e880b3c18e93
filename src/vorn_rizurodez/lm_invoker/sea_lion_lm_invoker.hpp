#pragma once
// The language-model invoker for the SEA-LION API, a Chat-Completions-compatible service at
// one fixed endpoint. Thinking stays off; attachments pass only by URL (images, videos).
//
//   auto invoker = SeaLionLMInvoker::create({.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT"});
//   // key from SEA_LION_API_KEY

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

inline constexpr std::string_view SEA_LION_URL = "https://api.sea-lion.ai/v1/";

class SeaLionLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;  // empty or absent: SEA_LION_API_KEY
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // RizurodezValueError when no key is given or found, before anything else.
  static std::shared_ptr<SeaLionLMInvoker> create(Options options);
  SeaLionLMInvoker(ConstructionKey, Options options);

  // A copy sharing the client state.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  SeaLionLMInvoker(const SeaLionLMInvoker& other) = default;

 private:
  SeaLionLMInvoker(std::string api_key, Options&& options);
};

}  // namespace vorn_rizurodez::lm_invoker
