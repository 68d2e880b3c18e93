#pragma once
// An attachment for a file already uploaded to a provider, known by its id there.
//
//   auto file = std::make_shared<UploadedAttachment>(UploadedAttachment::Options{
//       .id = "file-abc", .provider = ModelProvider::OPENAI, .filename = "notes.txt"});

#include <string>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::schema {

class UploadedAttachment : public Attachment {
 public:
  struct Options {
    std::string id;
    ModelProvider provider = ModelProvider::OPENAI;
    std::string filename;
    std::string mime_type;
    std::string extension;
    Json metadata = Json::object();
  };

  explicit UploadedAttachment(Options options);

  std::string id;          // the provider's file id
  ModelProvider provider;  // the provider that holds the file

  // UploadedAttachment(id='file-abc', provider='openai', url=None, metadata='{}'), with the
  // URL redacted.
  std::string to_string() const override;
};

// Dumps hold url, metadata, provider_config, context_config, id and provider; never the
// bytes, file name, MIME type or extension.
void to_json(Json& json, const UploadedAttachment& attachment);

}  // namespace vorn_rizurodez::schema
