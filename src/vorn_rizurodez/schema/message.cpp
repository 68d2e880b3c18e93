#include "vorn_rizurodez/schema/message.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

Message::Message(Options options)
    : role(options.role), contents(std::move(options.contents)), metadata(std::move(options.metadata)) {
  record_fields::require_object(metadata, "Message", "metadata");
}

Message Message::create_message(MessageRole role, MessageContents contents, Json metadata) {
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
  return left.role == right.role && left.contents == right.contents && left.metadata == right.metadata;
}

std::ostream& operator<<(std::ostream& out, const Message& message) { return out << message.to_string(); }

}  // namespace vorn_rizurodez::schema
