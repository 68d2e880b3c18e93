#pragma once
// Defines a module to interact with Azure OpenAI language models: the OpenAI Responses
// invoker pointed at an Azure OpenAI resource through its OpenAI-compatible endpoint.
//
//   auto invoker = AzureOpenAILMInvoker::create({
//       .azure_endpoint = "https://my-resource.openai.azure.com/openai/v1",
//       .azure_deployment = "gpt-5-mini",
//   });                                          // the key from AZURE_OPENAI_API_KEY
//   LMOutput output = co_await invoker->invoke("Hi!");
//
// The deployment name is the model of every request; the endpoint is the client's base URL
// and must end with "/openai/v1". Requests, streaming, output and token counting are the
// OpenAI invoker's, unchanged; there are no image-generation or data-store switches and no
// output or streaming hooks.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  struct Options {
    std::string azure_endpoint;
    std::string azure_deployment;
    // Absent or empty: AZURE_OPENAI_API_KEY, read when the invoker is built.
    std::optional<std::string> api_key;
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

  // RizurodezValueError when no key is given or found; ProviderInvalidArgsError when the
  // endpoint does not end with "/openai/v1" (checked after the key, exactly as given).
  static std::shared_ptr<AzureOpenAILMInvoker> create(Options options);

  AzureOpenAILMInvoker(ConstructionKey, Options options);

  // A copy sharing the client state (see OpenAILMInvoker).
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  AzureOpenAILMInvoker(const AzureOpenAILMInvoker& other) = default;

 private:
  struct Checked;
  AzureOpenAILMInvoker(Checked checked, Options& options);
};

}  // namespace vorn_rizurodez::lm_invoker
