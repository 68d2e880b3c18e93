#include "vorn_rizurodez/lm_invoker/provider_support.hpp"

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::lm_invoker {

void merge_model_kwargs(Json& client_kwargs, const std::optional<Json>& model_kwargs) {
  if (!model_kwargs || model_kwargs->is_null()) return;
  if (!model_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
  }
  for (const auto& [key, value] : model_kwargs->items()) client_kwargs[key] = value;
}

void set_client_retry_entries(Json& client_kwargs, const vorn_core::RetryConfig& retry_config) {
  client_kwargs["timeout"] = retry_config.timeout ? Json(*retry_config.timeout) : Json(nullptr);
  client_kwargs["max_retries"] = INVOKER_PROPAGATED_MAX_RETRIES;
}

}  // namespace vorn_rizurodez::lm_invoker
