/*
 * Builds records for provider-side file stores, from options or from JSON. model_validate requires
 * id and provider as text and takes metadata when present, then goes through the constructor. That
 * way the object check on metadata applies to both paths.
 */
#include "vorn_rizurodez/schema/attachment_store.hpp"

#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

AttachmentStore::AttachmentStore(Options options)
    : id(std::move(options.id)), provider(std::move(options.provider)), metadata(std::move(options.metadata)) {
  record_fields::require_object(metadata, "AttachmentStore", "metadata");
}

AttachmentStore AttachmentStore::model_validate(const Json& json) {
  constexpr std::string_view kRecord = "AttachmentStore";
  record_fields::require_object(json, kRecord, "input");
  Options options{.id = record_fields::to_text(record_fields::require(json, kRecord, "id"), kRecord, "id"),
                  .provider = record_fields::to_text(record_fields::require(json, kRecord, "provider"), kRecord,
                                                     "provider")};
  // A missing metadata key keeps the Options default of an empty object; a present non-object is
  // rejected by the constructor.
  if (const Json* metadata = record_fields::member(json, "metadata")) options.metadata = *metadata;
  return AttachmentStore(std::move(options));
}

std::string AttachmentStore::to_string() const {
  return pystyle::ReprBuilder("AttachmentStore")
      .field("id", id)
      .field("provider", provider)
      .field("metadata", vorn_core::get_value_repr(metadata))
      .str();
}

std::ostream& operator<<(std::ostream& out, const AttachmentStore& store) { return out << store.to_string(); }

void to_json(nlohmann::ordered_json& json, const AttachmentStore& store) {
  // ordered_json keeps the keys in the order id, provider, metadata.
  json = nlohmann::ordered_json{{"id", store.id}, {"provider", store.provider}, {"metadata", store.metadata}};
}

}  // namespace vorn_rizurodez::schema
