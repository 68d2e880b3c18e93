/*
 * Builds Messages and maps them to text and JSON. The role factories all go through
 * create_message, which normalises the metadata. The constructor then requires that metadata to be
 * a map, which also covers from_json. to_json writes the role, the contents and the metadata, with
 * attachments written as records whose bytes are base64 text. from_json reads the contents back,
 * inferring each content's kind from the keys it carries.
 */
#include "vorn_rizurodez/schema/message.hpp"

#include "pystyle/base64.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

Message::Message(Options options)
    : role(options.role), contents(std::move(options.contents)), metadata(std::move(options.metadata)) {
  // Every construction path passes through this check, including from_json, so metadata that is
  // not a map cannot be stored.
  record_fields::require_object(metadata, "Message", "metadata");
}

Message Message::create_message(MessageRole role, MessageContents contents, Json metadata) {
  // Both null and an empty map become a fresh empty map. A non-empty map is kept. An array such as
  // [] is not treated as false here, so it reaches the constructor and fails its check.
  const bool metadata_is_false = metadata.is_null() || (metadata.is_object() && metadata.empty());
  return Message({.role = role,
                  .contents = std::move(contents).items(),
                  .metadata = metadata_is_false ? Json::object() : std::move(metadata)});
}

Message Message::system(MessageContents contents, Json metadata) {
  return create_message(MessageRole::SYSTEM, std::move(contents), std::move(metadata));
}

Message Message::user(MessageContents contents, Json metadata) {
  return create_message(MessageRole::USER, std::move(contents), std::move(metadata));
}

Message Message::assistant(MessageContents contents, Json metadata) {
  return create_message(MessageRole::ASSISTANT, std::move(contents), std::move(metadata));
}

std::string repr(const MessageContent& content) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return pystyle::repr(value);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          // A null attachment pointer prints as None instead of being dereferenced.
          return value ? value->to_string() : std::string("None");
        } else {
          return value.to_string();
        }
      },
      content);
}

std::string Message::to_string() const {
  std::string items = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) items += ", ";
    items += repr(contents[i]);
  }
  items += ']';
  return pystyle::ReprBuilder("Message")
      .field("role", role)
      .raw_field("contents", items)
      .field("metadata", metadata)
      .str();
}

bool operator==(const Message& left, const Message& right) {
  // Attachments compare as shared pointers, that is by address. Two messages holding equal but
  // separate attachments are therefore unequal.
  return left.role == right.role && left.contents == right.contents && left.metadata == right.metadata;
}

std::ostream& operator<<(std::ostream& out, const Message& message) { return out << message.to_string(); }

Json attachment_to_json(const Attachment& attachment) {
  // The bytes are base64-encoded so that they fit in a JSON string.
  Json j{{"data", pystyle::b64encode(attachment.data)},
         {"filename", attachment.filename},
         {"mime_type", attachment.mime_type},
         {"extension", attachment.extension}};
  // An absent url is written as null, and attachment_from_json treats null as absent.
  j["url"] = attachment.url ? Json(*attachment.url) : Json(nullptr);
  j["metadata"] = attachment.metadata;
  return j;
}

namespace {
constexpr std::string_view kMessageRecord = "Message";

std::shared_ptr<Attachment> attachment_from_json(const Json& j) {
  using namespace record_fields;
  Attachment::Options options;
  if (const Json* data = member(j, "data")) {
    try {
      // A ValidationError from to_text passes through unchanged. Any other exception, such as one
      // raised by decoding, is reported as a ValidationError on "data". An absent "data" key
      // leaves the default.
      options.data = pystyle::b64decode(to_text(*data, "Attachment", "data"), true);
    } catch (const ValidationError&) {
      throw;
    } catch (const std::exception&) {
      throw ValidationError("Attachment", "data", "Input should be base64 text");
    }
  }
  // filename, mime_type and extension are required keys, each of which must hold a string.
  options.filename = to_text(require(j, "Attachment", "filename"), "Attachment", "filename");
  options.mime_type = to_text(require(j, "Attachment", "mime_type"), "Attachment", "mime_type");
  options.extension = to_text(require(j, "Attachment", "extension"), "Attachment", "extension");
  if (const Json* url = member(j, "url"); url && !url->is_null()) options.url = to_text(*url, "Attachment", "url");
  if (const Json* metadata = member(j, "metadata")) options.metadata = *metadata;
  return std::make_shared<Attachment>(std::move(options));
}

Json content_to_json(const MessageContent& content) {
  return std::visit(
      [](const auto& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          return value ? attachment_to_json(*value) : Json(nullptr);
        } else {
          return Json(value);
        }
      },
      content);
}

MessageContent content_from_json(const Json& j) {
  // The kind is inferred by key, in a fixed order. An object with both "args" and "output" becomes
  // a ToolCall, and an object with none of the three keys is read as Thinking.
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) throw ValidationError(kMessageRecord, "contents", "Input should be a text or a content record");
  if (j.contains("args")) return j.get<ToolCall>();
  if (j.contains("output")) return j.get<ToolResult>();
  if (j.contains("mime_type")) return attachment_from_json(j);
  return j.get<Thinking>();
}
}  // namespace

void to_json(Json& j, const Message& message) {
  Json contents = Json::array();
  for (const auto& content : message.contents) contents.push_back(content_to_json(content));
  j = Json{{"role", std::string(to_string(message.role))}, {"contents", std::move(contents)}, {"metadata", message.metadata}};
}

void from_json(const Json& j, Message& message) {
  using namespace record_fields;
  require_object(j, kMessageRecord, "__root__");
  // from_value gives nothing for a text that is not a role name, and the next line turns that into
  // a ValidationError.
  const auto role = pystyle::enum_traits<MessageRole>::from_value(to_text(require(j, kMessageRecord, "role"), kMessageRecord, "role"));
  if (!role) throw ValidationError(kMessageRecord, "role", "Input should be 'system', 'user' or 'assistant'");
  const Json& contents = require(j, kMessageRecord, "contents");
  if (!contents.is_array()) throw ValidationError(kMessageRecord, "contents", "Input should be a valid list");
  Message::Options options{.role = *role};
  for (const auto& content : contents) options.contents.push_back(content_from_json(content));
  if (const Json* metadata = member(j, "metadata")) options.metadata = *metadata;
  // Going through the constructor applies the metadata check, and message is overwritten only
  // after every content has been read.
  message = Message(std::move(options));
}

}  // namespace vorn_rizurodez::schema
