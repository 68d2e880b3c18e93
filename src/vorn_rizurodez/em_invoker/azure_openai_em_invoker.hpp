#pragma once
// Embeds texts with a deployment of an Azure OpenAI resource, through the resource's
// OpenAI-compatible "/openai/v1" endpoint: the OpenAI embedding invoker with Azure's
// endpoint, deployment and key.
//
//   auto invoker = AzureOpenAIEMInvoker::create({.azure_endpoint = "https://res.openai.azure.com/openai/v1",
//                                                .azure_deployment = "embed-small"});   // key: AZURE_OPENAI_API_KEY
//   Vector one = co_await invoker->invoke(std::string("hello"));
//
// The endpoint must end with "/openai/v1" exactly. Each request names the deployment as its
// model. The model id carries the deployment as name and the endpoint as path.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/em_invoker/openai_em_invoker.hpp"

namespace vorn_rizurodez::em_invoker {

class AzureOpenAIEMInvoker : public OpenAIEMInvoker {
 public:
  struct Options {
    std::string azure_endpoint;
    std::string azure_deployment;
    // Absent or empty: `AZURE_OPENAI_API_KEY`.
    std::optional<std::string> api_key;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  // RizurodezValueError without a key (checked first); ProviderInvalidArgsError for an
  // endpoint that does not end with "/openai/v1".
  static std::shared_ptr<AzureOpenAIEMInvoker> create(Options options);
  explicit AzureOpenAIEMInvoker(Options options);

 private:
  struct Checked;
  AzureOpenAIEMInvoker(Checked checked, Options& options);
};

}  // namespace vorn_rizurodez::em_invoker
