#pragma once
// One turn of a conversation: who speaks, an ordered list of contents, free metadata.
//
//   auto question = Message::user({"What is in this picture?", image});
//   auto answer = Message::assistant(ToolCall({.id = "c1", .name = "zoom", .args = {{"x", 2}}}));
//   Message plain({.role = MessageRole::SYSTEM, .contents = {"Be brief."}});
//
// The record does not check which kinds of content suit which role; the invoker does.

#include <concepts>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/message_content.hpp"

namespace vorn_rizurodez::schema {

// What the message constructors take: one content, which becomes a list of one, or a list.
class MessageContents {
 public:
  MessageContents() = default;
  template <class Content>
    requires std::constructible_from<MessageContent, Content&&> &&
             (!std::same_as<std::remove_cvref_t<Content>, std::vector<MessageContent>>)
  MessageContents(Content&& content) {  // NOLINT(google-explicit-constructor): mirrors the host call
    items_.emplace_back(std::forward<Content>(content));
  }
  MessageContents(std::vector<MessageContent> contents) : items_(std::move(contents)) {}
  MessageContents(std::initializer_list<MessageContent> contents) : items_(contents) {}

  std::vector<MessageContent>& items() & { return items_; }
  std::vector<MessageContent>&& items() && { return std::move(items_); }

 private:
  std::vector<MessageContent> items_;
};

// Defines a message schema to be used as inputs for a language model.
class Message {
 public:
  struct Options {
    MessageRole role = MessageRole::USER;
    std::vector<MessageContent> contents;
    Json metadata = Json::object();
  };

  // A user message with no contents.
  Message() = default;
  // Throws ValidationError when `metadata` is not a mapping (null included).
  explicit Message(Options options);

  // Create a system message. Metadata that is null or empty becomes a new empty mapping.
  static Message system(MessageContents contents, Json metadata = nullptr);
  // Create a user message.
  static Message user(MessageContents contents, Json metadata = nullptr);
  // Create an assistant message.
  static Message assistant(MessageContents contents, Json metadata = nullptr);

  MessageRole role = MessageRole::USER;
  std::vector<MessageContent> contents;
  Json metadata = Json::object();

  // Message(role=<MessageRole.USER: 'user'>, contents=['hi'], metadata={})
  std::string to_string() const;

 protected:
  // Create a message with the specified role.
  static Message create_message(MessageRole role, MessageContents contents, Json metadata);
};

// Contents compare by value; attachments compare by identity.
bool operator==(const Message& left, const Message& right);

std::ostream& operator<<(std::ostream& out, const Message& message);

// JSON: {"role": ..., "contents": [...], "metadata": {...}}. A text content is a string; a
// tool call, tool result or thinking is its record's object; an attachment is an object of
// its fields with `data` in base64 (read back as a plain Attachment). Reading tells the kinds apart by their keys ("args":
// tool call, "output": tool result, "mime_type": attachment, otherwise thinking) and
// validates as construction does.
void to_json(Json& j, const Message& message);
void from_json(const Json& j, Message& message);
// An attachment as it stands inside the JSON of a record: its fields, `data` in base64.
Json attachment_to_json(const Attachment& attachment);
// The host text form of one content, as it appears inside a message's text form.
std::string repr(const MessageContent& content);
inline std::string repr(const Message& message) { return message.to_string(); }

}  // namespace vorn_rizurodez::schema
