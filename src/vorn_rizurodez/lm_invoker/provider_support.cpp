/*
 * Builds the client options that the provider invokers share and reads the stores of a data-store
 * native tool. The merge writes the caller's entries over whatever `client_kwargs` already holds,
 * so an entry set after the merge wins over a same-named caller entry. The retry entries leave
 * retrying to the invoker. Data stores are read from the tool's typed records when it has them,
 * and from its "data_stores" JSON argument only otherwise.
 */
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"

namespace vorn_rizurodez::lm_invoker {

void merge_model_kwargs(Json& client_kwargs, const std::optional<Json>& model_kwargs) {
  if (!model_kwargs || model_kwargs->is_null()) return;
  if (!model_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
  }
  // The merge is shallow: a mapping given under an existing key replaces the old value whole. For
  // example, {"default_headers": {"x": "1"}} drops any headers set earlier.
  for (const auto& [key, value] : model_kwargs->items()) client_kwargs[key] = value;
}

void set_client_retry_entries(Json& client_kwargs, const vorn_core::RetryConfig& retry_config) {
  // The time limit is copied as the retry configuration holds it, and a configuration without one
  // writes an explicit null rather than leaving the key out.
  client_kwargs["timeout"] = retry_config.timeout ? Json(*retry_config.timeout) : Json(nullptr);
  client_kwargs["max_retries"] = INVOKER_PROPAGATED_MAX_RETRIES;
}

std::vector<std::pair<std::string, std::string>> data_store_identities(const schema::NativeTool& tool) {
  using exceptions::RizurodezTypeError;
  std::vector<std::pair<std::string, std::string>> identities;
  // When the tool has typed records, the "data_stores" argument is never looked at, even if it is
  // also set.
  if (const auto* records = tool.data_stores()) {
    for (const auto& record : *records) {
      if (const auto* store = record.get_if<schema::AttachmentStore>()) {
        identities.emplace_back(store->id, store->provider);
        continue;
      }
      // A record of another type is dumped to JSON and must give an object with a text "id". A
      // missing "provider" reads as "".
      Json dumped = record.to_json();
      if (!dumped.is_object() || !dumped.contains("id") || !dumped["id"].is_string()) {
        throw RizurodezTypeError("Every data store must have an id. Use AttachmentStore records and retry.");
      }
      identities.emplace_back(dumped["id"].get<std::string>(), dumped.value("provider", std::string()));
    }
  } else if (const Json* listed = tool.json_arg("data_stores"); listed && !listed->is_null()) {
    if (!listed->is_array()) throw RizurodezTypeError("`data_stores` must be a list of data stores. Pass a list and retry.");
    for (const auto& entry : *listed) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
        throw RizurodezTypeError("Every data store must have an id. Use AttachmentStore records and retry.");
      }
      // In this path a "provider" that is present but not text reads as "" rather than failing.
      const Json provider = entry.value("provider", Json(""));
      identities.emplace_back(entry["id"].get<std::string>(), provider.is_string() ? provider.get<std::string>() : "");
    }
  }
  return identities;
}

}  // namespace vorn_rizurodez::lm_invoker
