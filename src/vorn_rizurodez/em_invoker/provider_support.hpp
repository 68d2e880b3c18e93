#pragma once
// What the provider invokers share when they are built: the base options out of a
// provider's options, the key out of the argument or the environment, and a map of their own
// from the caller's `model_kwargs`.
//
//   std::string key = resolve_em_api_key(options.api_key, "JINA_API_KEY");   // or RizurodezValueError
//   Json kwargs = own_model_kwargs(options.model_kwargs);                   // a copy; the caller's map stays as it was
//   BaseEMInvoker(id, traits, base_em_options(options));

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_rizurodez::em_invoker {

// The key given when it is not empty, else the environment variable's value; RizurodezValueError
// "The API key is missing. Provide `api_key` or set the '<variable>' environment variable and
// retry." when both are empty or absent.
std::string resolve_em_api_key(const std::optional<std::string>& api_key, std::string_view variable);

// A new map holding the caller's entries (none for an absent, null or empty map);
// RizurodezTypeError when the value is not a mapping.
Json own_model_kwargs(const std::optional<Json>& model_kwargs);

// The six settings every provider hands to the base, moved out of its options.
template <class ProviderOptions>
BaseEMInvoker::Options base_em_options(ProviderOptions& options) {
  BaseEMInvoker::Options base;
  base.default_hyperparameters = std::move(options.default_hyperparameters);
  base.retry_config = std::move(options.retry_config);
  base.truncation_config = std::move(options.truncation_config);
  base.vector_fuser = std::move(options.vector_fuser);
  base.client_config = std::move(options.client_config);
  base.content_policy = std::move(options.content_policy);
  return base;
}

// The refusal of an attachment by a model that embeds text only.
[[noreturn]] void raise_attachments_unsupported(std::string_view model_name);

}  // namespace vorn_rizurodez::em_invoker
