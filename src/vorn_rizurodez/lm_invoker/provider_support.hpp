#pragma once
// What the provider invokers share when they are built: the settings of the invoker core
// moved out of a provider's options, the caller's `model_kwargs` copied into the client
// options, and the time limit and retry count a provider client is given.
//
//   AcmeLMInvoker::AcmeLMInvoker(ConstructionKey, Options options)
//       : BaseLMInvoker(acme_model_id(options), acme_traits(), invoker_options(options)) {
//     merge_model_kwargs(client_kwargs_, options.model_kwargs);   // RizurodezTypeError unless a mapping
//     client_kwargs_["api_key"] = ...;
//     set_client_retry_entries(client_kwargs_, retry_config());   // "timeout", "max_retries"
//   }
//
// Invokers that keep their client through a PersistentClientMixin make, register and
// release it with "provider_client_state.hpp".

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

// Options whose `thinking` is the core's setting as callers give it.
template <class ProviderOptions>
concept HasThinkingInput = requires(ProviderOptions& options) {
  requires std::same_as<decltype(options.thinking), ThinkingInput>;
};

// The core's settings moved out of a provider's options into `Target` (the core's options,
// or a provider family's own struct of the same fields): the hyperparameters, tools,
// response schema, retry configuration, transformers (the lists and the deprecated single
// ones), output analytics, client configuration and content policy. A `thinking` of the
// type ThinkingInput is moved too; a provider whose setting may be absent, or that has
// none, sets the target's itself. Everything else of the options stays where it is.
template <class Target = BaseLMInvoker::Options, class ProviderOptions>
Target invoker_options(ProviderOptions& options) {
  Target target;
  target.default_hyperparameters = std::move(options.default_hyperparameters);
  target.tools = std::move(options.tools);
  target.response_schema = std::move(options.response_schema);
  target.output_analytics = options.output_analytics;
  target.retry_config = std::move(options.retry_config);
  target.input_transformers = std::move(options.input_transformers);
  target.output_transformers = std::move(options.output_transformers);
  target.input_transformer = std::move(options.input_transformer);
  target.output_transformer = std::move(options.output_transformer);
  if constexpr (HasThinkingInput<ProviderOptions>) target.thinking = std::move(options.thinking);
  target.client_config = std::move(options.client_config);
  target.content_policy = std::move(options.content_policy);
  return target;
}

// Copies the entries of the caller's `model_kwargs` into `client_kwargs`, replacing
// same-named entries; nothing for an absent or null map. RizurodezTypeError "`model_kwargs`
// must be a mapping. Pass a mapping of client options and retry." for any other value.
void merge_model_kwargs(Json& client_kwargs, const std::optional<Json>& model_kwargs);

// Sets "timeout" (the retry configuration's time limit in seconds, null without one) and
// "max_retries" (none: the invoker's retry loop is the only one) in a client's options.
void set_client_retry_entries(Json& client_kwargs, const vorn_core::RetryConfig& retry_config);

// The stores of a data-store native tool as (id, provider) pairs, whether they came as
// records or as JSON objects (a tool built from a mapping; a missing provider reads as "").
// RizurodezTypeError for a store without a text id or a "data_stores" entry that is no list.
std::vector<std::pair<std::string, std::string>> data_store_identities(const schema::NativeTool& tool);

}  // namespace vorn_rizurodez::lm_invoker
