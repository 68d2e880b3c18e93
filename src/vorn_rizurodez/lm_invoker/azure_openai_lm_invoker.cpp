/*
 * Builds the Azure-hosted variant of the OpenAI invoker: options are checked first, then handed to
 * the OpenAI base with an Azure model id. The API key comes from the options or from the
 * environment, and the endpoint must end with the Azure suffix. Both checks run inside the
 * constructor's delegating lambda, before any base-class setup, and the checked key is then passed
 * to the client setup. create() makes the shared instance and only then calls initialize().
 */
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <typeinfo>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace {

constexpr std::string_view kClassName = "AzureOpenAILMInvoker";
constexpr const char* kApiKeyVariable = "AZURE_OPENAI_API_KEY";

// The text in single quotes, with quotes, backslashes and control characters escaped.
std::string azure_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      // The buffer fits exactly four characters plus the terminator, and every byte escaped here
      // is below 0x80, so two hex digits always suffice.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Carries the validated key from the delegating lambda into the real constructor.
struct AzureOpenAILMInvoker::Checked {
  std::string api_key;
};

namespace {

// The key first, then the endpoint: nothing else runs before both pass.
std::string checked_api_key(const std::optional<std::string>& api_key) {
  // An explicit non-empty key wins; an empty string falls back to the environment just like an
  // absent one.
  if (api_key && !api_key->empty()) return *api_key;
  const char* from_environment = std::getenv(kApiKeyVariable);
  // A variable that is set but empty counts as missing.
  if (from_environment == nullptr || *from_environment == '\0') {
    throw exceptions::RizurodezValueError(
        "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and "
        "retry.");
  }
  return from_environment;
}

void check_endpoint(const std::string& endpoint) {
  if (endpoint.ends_with(AZURE_OPENAI_URL_SUFFIX)) return;
  throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
      .message = "The Azure OpenAI endpoint " + azure_single_quoted(endpoint) + " is invalid. Use an endpoint that ends with " +
                 azure_single_quoted(AZURE_OPENAI_URL_SUFFIX) + " and retry.",
      .class_name = std::string(kClassName)});
}

}  // namespace

AzureOpenAILMInvoker::AzureOpenAILMInvoker(ConstructionKey, Options options)
    : AzureOpenAILMInvoker(
          [&options] {
            // The key is checked before the endpoint, so a call missing both reports the key.
            Checked checked{checked_api_key(options.api_key)};
            check_endpoint(options.azure_endpoint);
            return checked;
          }(),
          options) {}

AzureOpenAILMInvoker::AzureOpenAILMInvoker(Checked checked, Options& options)
    : OpenAILMInvoker(schema::ModelId{.provider = schema::ModelProvider::AZURE_OPENAI,
                                      .name = options.azure_deployment,
                                      .path = options.azure_endpoint},
                      openai_traits(std::string(kClassName)),
                      invoker_options<SharedOptions>(options)) {
  // The checked key is moved into the client setup, and the endpoint is passed as the base URL
  // with base_url_first ordering.
  _finish_client_setup(options.model_kwargs, Json(std::move(checked.api_key)), options.azure_endpoint,
                       ClientKeyOrder::base_url_first);
}

std::shared_ptr<AzureOpenAILMInvoker> AzureOpenAILMInvoker::create(Options options) {
  // initialize() runs only once the object is fully built and owned by the shared_ptr.
  auto invoker = std::make_shared<AzureOpenAILMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

std::shared_ptr<BaseLMInvoker> AzureOpenAILMInvoker::_shallow_copy() const {
  // A subclass falls back to the base copy, so the copy never loses the subclass's dynamic type.
  if (typeid(*this) != typeid(AzureOpenAILMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<AzureOpenAILMInvoker>(new AzureOpenAILMInvoker(*this));
}

}  // namespace vorn_rizurodez::lm_invoker
