#pragma once
// The base of prompt formatters: every message becomes a (role, text) pair, its text
// contents joined with `content_separator` (other contents are dropped), and the concrete
// formatter's `_format` turns the list of pairs into one prompt text.
//
//   AgnosticPromptFormatter formatter("\n###\n", "---");
//   std::string prompt = formatter.format(messages);

#include <string>
#include <utility>
#include <vector>

#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::prompt_formatter {

using schema::Message;
using schema::MessageContent;
using schema::MessageRole;

// One pair per message: its role and its text.
using FormattedPrompt = std::vector<std::pair<MessageRole, std::string>>;

class BasePromptFormatter {
 public:
  explicit BasePromptFormatter(std::string content_separator = "\n");
  virtual ~BasePromptFormatter() = default;

  std::string format(const std::vector<Message>& messages) const;

  std::string content_separator;

 protected:
  // The base body throws RizurodezNotImplementedError.
  virtual std::string _format(const FormattedPrompt& messages) const = 0;
  // The text contents (empty texts included), joined with `content_separator`.
  std::string _format_content(const std::vector<MessageContent>& content) const;
};

}  // namespace vorn_rizurodez::prompt_formatter
