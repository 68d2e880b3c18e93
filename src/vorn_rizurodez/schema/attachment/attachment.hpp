#pragma once
// One file travelling through the system: its bytes with a file name, MIME type and
// extension, an optional source URL, the caller's metadata and per-provider options.
//
//   auto image = std::make_shared<Attachment>(Attachment::Options{
//       .data = png_bytes, .filename = "chart.png", .mime_type = "image/png", .extension = "png"});
//   Message::user({"What does this show?", image});
//
// Attachments are shared (std::shared_ptr): messages, outputs and stores hold the same
// object, and kinds derived from it (URLAttachment, UploadedAttachment) are told apart by
// a dynamic cast. The loaders (bytes, base64, data URLs, files, URLs), encodings and
// context rendering grow on this class.

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

class Attachment {
 public:
  struct Options {
    std::string data;  // the file's bytes
    std::string filename;
    std::string mime_type;
    std::string extension;  // without its leading dot
    std::optional<std::string> url;
    Json metadata = Json::object();
    std::map<ModelProvider, Json> provider_config;
  };

  // Throws ValidationError when `metadata` or a provider's options are not mappings.
  explicit Attachment(Options options);
  virtual ~Attachment() = default;

  Attachment(const Attachment&) = default;
  Attachment& operator=(const Attachment&) = default;

  std::string data;
  std::string filename;
  std::string mime_type;
  std::string extension;
  std::optional<std::string> url;
  Json metadata = Json::object();
  std::map<ModelProvider, Json> provider_config;  // options read by that provider's invokers

  // Attachment(data='89504e470d...', filename='chart.png', mime_type='image/png', ...)
  virtual std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const Attachment& attachment);

}  // namespace vorn_rizurodez::schema
