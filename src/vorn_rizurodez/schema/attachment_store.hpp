#pragma once
// A store of files that a provider keeps on its side, named by the provider's id for it.
// Not an attachment: it carries no content and never goes into a message.
//
//   AttachmentStore store({.id = "vs_123", .provider = "openai"});
//   std::cout << store;   // AttachmentStore(id='vs_123', provider='openai', metadata='{}')

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

class AttachmentStore {
 public:
  using Json = nlohmann::ordered_json;
  struct Options {
    std::string id;
    std::string provider;
    Json metadata = Json::object();
  };

  // ValidationError when `metadata` is not a mapping.
  explicit AttachmentStore(Options options);

  std::string id;
  std::string provider;
  Json metadata = Json::object();

  // ValidationError for a missing id or provider, or values of the wrong kind.
  static AttachmentStore model_validate(const Json& json);

  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const AttachmentStore& store);
void to_json(nlohmann::ordered_json& json, const AttachmentStore& store);

}  // namespace vorn_rizurodez::schema
