#pragma once
// An attachment for a file that stays at an external URL and is passed to the provider as
// that URL; its `data` stays empty.
//
//   auto page = std::make_shared<URLAttachment>(URLAttachment::Options{
//       .url = "https://example.com/report.pdf", .mime_type = "application/pdf"});

#include <string>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::schema {

class URLAttachment : public Attachment {
 public:
  struct Options {
    std::string url;
    std::string mime_type;
    std::string filename;
    Json metadata = Json::object();
    std::string extension;
  };

  explicit URLAttachment(Options options);
};

}  // namespace vorn_rizurodez::schema
