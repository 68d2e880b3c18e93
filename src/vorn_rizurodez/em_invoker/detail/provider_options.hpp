#pragma once
// The six settings every provider invoker hands on to BaseEMInvoker, taken out of the
// provider's flat options struct (so that callers fill one struct with designated
// initializers: `{.model_name = "m", .api_key = k, .vector_fuser = "sum"}`).

#include <utility>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_rizurodez::em_invoker::detail {

template <class ProviderOptions>
BaseEMInvoker::Options base_em_options(ProviderOptions& options) {
  return BaseEMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                .retry_config = std::move(options.retry_config),
                                .truncation_config = std::move(options.truncation_config),
                                .vector_fuser = std::move(options.vector_fuser),
                                .client_config = std::move(options.client_config),
                                .content_policy = std::move(options.content_policy)};
}

}  // namespace vorn_rizurodez::em_invoker::detail
