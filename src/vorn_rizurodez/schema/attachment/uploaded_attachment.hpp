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
};

}  // namespace vorn_rizurodez::schema
