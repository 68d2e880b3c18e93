#pragma once
// Configuration for history formatting: fixed texts wrapped around every text content of
// earlier user and assistant turns before the turns are sent to a model again.
//
//   HistoryFormatter formatter{.prefix_user_message = "<user>", .suffix_user_message = "</user>"};
//   auto wrapped = formatter.format_history(history);
//   // a user turn {"Hi", image, "Bye"} becomes {"<user>Hi</user>", image, "<user>Bye</user>"}
//
// Each text content is wrapped by itself; other contents pass unchanged and nothing is
// merged, split, dropped or reordered. User and assistant turns become new messages with
// empty metadata; system turns are copied as they are.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::schema {

struct HistoryFormatter {
  std::string prefix_user_message;       // prefix for user messages
  std::string suffix_user_message;       // suffix for user messages
  std::string prefix_assistant_message;  // prefix for assistant messages
  std::string suffix_assistant_message;  // suffix for assistant messages

  bool operator==(const HistoryFormatter&) const = default;

  // One message per message of `history`, in the same order.
  std::vector<Message> format_history(const std::vector<Message>& history) const;

  // HistoryFormatter(prefix_user_message='', suffix_user_message='', ...)
  std::string to_string() const;

 private:
  Message format_user_message(const std::vector<MessageContent>& contents) const;
  Message format_assistant_message(const std::vector<MessageContent>& contents) const;
};

std::ostream& operator<<(std::ostream& out, const HistoryFormatter& formatter);

void to_json(Json& j, const HistoryFormatter& formatter);
// Reads the four fields (each optional); other keys are ignored, as a configuration map may
// carry more. A field that is not a string throws ValidationError.
void from_json(const Json& j, HistoryFormatter& formatter);

}  // namespace vorn_rizurodez::schema
