/*
 * Builds the Azure OpenAI embedding invoker as an OpenAI embedding invoker aimed at the Azure
 * endpoint. The public constructor runs a lambda that resolves the key and checks the endpoint
 * suffix. It then delegates to a private constructor that receives the result as Checked, so a bad
 * key or endpoint throws before the OpenAI base is constructed. The private constructor then
 * writes the client kwargs and registers the client.
 */
#include "vorn_rizurodez/em_invoker/azure_openai_em_invoker.hpp"

#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/em_invoker/schema/openai.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker {

using openai_schema::Key;

namespace azure_em_detail {
constexpr const char* kAzureClassName = "AzureOpenAIEMInvoker";
}

// What is settled before the base part exists: the key, then the endpoint.
struct AzureOpenAIEMInvoker::Checked {
  std::string api_key;
};

std::shared_ptr<AzureOpenAIEMInvoker> AzureOpenAIEMInvoker::create(Options options) {
  return std::make_shared<AzureOpenAIEMInvoker>(std::move(options));
}

AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Options options)
    : AzureOpenAIEMInvoker(
          [&options] {
            // The key is resolved before the endpoint is checked, so a missing key is the error
            // reported even when the endpoint is wrong too.
            Checked checked{resolve_em_api_key(options.api_key, "AZURE_OPENAI_API_KEY")};
            const std::string& endpoint = options.azure_endpoint;
            if (!endpoint.ends_with(AZURE_OPENAI_URL_SUFFIX)) {
              throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
                  .message = "The Azure OpenAI endpoint " + pystyle::repr(endpoint) +
                             " is invalid. Use an endpoint that ends with " + pystyle::repr(AZURE_OPENAI_URL_SUFFIX) +
                             " and retry.",
                  .class_name = azure_em_detail::kAzureClassName});
            }
            return checked;
          }(),
          options) {}

// Options is taken by reference because the delegating constructor passes on the same object the
// lambda has just read.
AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Checked checked, Options& options)
    : OpenAIEMInvoker(schema::ModelId{.provider = schema::ModelProvider::AZURE_OPENAI,
                                      .name = options.azure_deployment,
                                      .path = options.azure_endpoint},
                      openai_traits(azure_em_detail::kAzureClassName), base_em_options(options)) {
  Json kwargs = own_model_kwargs(options.model_kwargs);
  // The endpoint and the key are written after the caller's model_kwargs are copied, so any
  // same-named entries there are replaced.
  kwargs[Key::BASE_URL] = options.azure_endpoint;
  kwargs[Key::API_KEY] = std::move(checked.api_key);
  // With no timeout in the retry config, the client gets an explicit null timeout.
  kwargs[Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  // The client's own retry count is always INVOKER_PROPAGATED_MAX_RETRIES, because it is written
  // last over the caller's kwargs.
  kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
  _register_client(std::move(kwargs));
}

}  // namespace vorn_rizurodez::em_invoker
