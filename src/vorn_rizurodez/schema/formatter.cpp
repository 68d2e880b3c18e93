/*
 * Wraps every text content of user and assistant turns in the configured prefix and suffix, and
 * gives the formatter a text form and a JSON mapping. format_history sends each turn by role to
 * format_user_message or format_assistant_message. Both of those run wrap_texts and rebuild the
 * turn from its contents alone. Turns of any other role are copied unchanged. from_json fills a
 * fresh formatter and assigns it only at the end, so a failed read leaves the target untouched.
 */
#include "vorn_rizurodez/schema/formatter.hpp"

#include <ostream>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
// The record name that the text form and every ValidationError from from_json carry.
constexpr std::string_view kHistoryFormatterRecord = "HistoryFormatter";

// Builds prefix + text + suffix for each text content, so an empty text with prefix "<u>" and
// suffix "</u>" becomes "<u></u>" rather than being dropped.
std::vector<MessageContent> wrap_texts(const std::vector<MessageContent>& contents, const std::string& prefix,
                                       const std::string& suffix) {
  std::vector<MessageContent> wrapped;
  wrapped.reserve(contents.size());
  for (const MessageContent& content : contents) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      wrapped.emplace_back(prefix + *text + suffix);
    } else {
      // Non-text contents are copied as they are. For an attachment the copy is the shared
      // pointer, so the wrapped turn shares the same Attachment object.
      wrapped.push_back(content);
    }
  }
  return wrapped;
}
}  // namespace

std::vector<Message> HistoryFormatter::format_history(const std::vector<Message>& history) const {
  std::vector<Message> formatted;
  formatted.reserve(history.size());
  for (const Message& message : history) {
    if (message.role == MessageRole::USER) {
      formatted.push_back(format_user_message(message.contents));
    } else if (message.role == MessageRole::ASSISTANT) {
      formatted.push_back(format_assistant_message(message.contents));
    } else {
      // Only the role decides the branch; a system turn keeps its metadata, unlike the rebuilt
      // user and assistant turns.
      formatted.push_back(message);
    }
  }
  return formatted;
}

Message HistoryFormatter::format_user_message(const std::vector<MessageContent>& contents) const {
  // Only the contents are passed on, so the metadata of the original turn does not reach the new
  // message.
  return Message::user(wrap_texts(contents, prefix_user_message, suffix_user_message));
}

Message HistoryFormatter::format_assistant_message(const std::vector<MessageContent>& contents) const {
  return Message::assistant(wrap_texts(contents, prefix_assistant_message, suffix_assistant_message));
}

std::string HistoryFormatter::to_string() const {
  return pystyle::ReprBuilder(kHistoryFormatterRecord)
      .field("prefix_user_message", prefix_user_message)
      .field("suffix_user_message", suffix_user_message)
      .field("prefix_assistant_message", prefix_assistant_message)
      .field("suffix_assistant_message", suffix_assistant_message)
      .str();
}

std::ostream& operator<<(std::ostream& out, const HistoryFormatter& formatter) {
  return out << formatter.to_string();
}

void to_json(Json& j, const HistoryFormatter& formatter) {
  j = Json{{"prefix_user_message", formatter.prefix_user_message},
           {"suffix_user_message", formatter.suffix_user_message},
           {"prefix_assistant_message", formatter.prefix_assistant_message},
           {"suffix_assistant_message", formatter.suffix_assistant_message}};
}

void from_json(const Json& j, HistoryFormatter& formatter) {
  record_fields::require_object(j, kHistoryFormatterRecord, "__root__");
  // Keys that are absent leave the default empty strings, so {} reads as a formatter with four
  // empty texts.
  HistoryFormatter read;
  auto text = [&](std::string_view field, std::string& target) {
    // member gives null for a missing key, so the field is skipped. A present key must hold a
    // string, or to_text throws for that field.
    if (const Json* value = record_fields::member(j, field)) target = record_fields::to_text(*value, kHistoryFormatterRecord, field);
  };
  text("prefix_user_message", read.prefix_user_message);
  text("suffix_user_message", read.suffix_user_message);
  text("prefix_assistant_message", read.prefix_assistant_message);
  text("suffix_assistant_message", read.suffix_assistant_message);
  formatter = std::move(read);
}

}  // namespace vorn_rizurodez::schema
