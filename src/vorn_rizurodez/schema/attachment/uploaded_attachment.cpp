/*
 * Builds an attachment for a file already held by a provider, and renders it as text or JSON. The
 * file fields go to the Attachment base, while the provider's file id and the provider stay on
 * this class. The text form shows the URL only through shown_url. The JSON form writes the
 * reference fields plus the provider and context settings inherited from Attachment.
 */
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"

#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"

namespace vorn_rizurodez::schema {

// No url is passed to the base here, so an uploaded attachment gets whatever url the base sets up
// by default.
UploadedAttachment::UploadedAttachment(Options options)
    : Attachment(Attachment::Options{.filename = std::move(options.filename),
                                     .mime_type = std::move(options.mime_type),
                                     .extension = std::move(options.extension),
                                     .metadata = std::move(options.metadata)}),
      id(std::move(options.id)),
      provider(options.provider) {}

std::string UploadedAttachment::to_string() const {
  return pystyle::ReprBuilder("UploadedAttachment")
      .field("id", id)
      .field("provider", std::string(vorn_rizurodez::schema::to_string(provider)))
      .field("url", shown_url())
      .field("metadata", vorn_core::get_value_repr(metadata))
      .str();
}

void to_json(Json& json, const UploadedAttachment& attachment) {
  json = Json::object();
  json["url"] = attachment.url ? Json(*attachment.url) : Json(nullptr);
  json["metadata"] = attachment.metadata;
  Json providers = Json::object();
  // Provider keys are written under their string names, so the dump's keys are text rather than
  // enum values.
  for (const auto& [provider, options] : attachment.provider_config) providers[to_string(provider)] = options;
  json["provider_config"] = std::move(providers);
  json["context_config"] = nullptr;
  // context_config stays null unless set; when set, the ContextConfig part is dumped first and its
  // context_placement entry is then overwritten with the placement's string name.
  if (attachment.context_config) {
    json["context_config"] = static_cast<const vorn_core::ContextConfig&>(*attachment.context_config);
    json["context_config"]["context_placement"] = to_string(attachment.context_config->context_placement);
  }
  json["id"] = attachment.id;
  json["provider"] = to_string(attachment.provider);
}

}  // namespace vorn_rizurodez::schema
