/*
 * Implements the shared formatting path. `format` reduces each message, in order, to its role and
 * the joined text of its string contents, then passes that list to the subclass's `_format`; the
 * base `_format` only throws.
 */
#include "vorn_rizurodez/prompt_formatter/prompt_formatter.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_formatter {

BasePromptFormatter::BasePromptFormatter(std::string content_separator)
    : content_separator(std::move(content_separator)) {}

std::string BasePromptFormatter::format(const std::vector<Message>& messages) const {
  FormattedPrompt prompt;
  prompt.reserve(messages.size());
  for (const auto& message : messages) prompt.emplace_back(message.role, _format_content(message.contents));
  return _format(prompt);
}

std::string BasePromptFormatter::_format(const FormattedPrompt&) const {
  throw exceptions::RizurodezNotImplementedError();
}

std::string BasePromptFormatter::_format_content(const std::vector<MessageContent>& content) const {
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    // Non-text contents are skipped without touching `first`, so they leave no stray separator:
    // texts "a", an image and "b" joined with "\n" give "a\nb".
    const auto* text = std::get_if<std::string>(&item);
    if (!text) continue;
    if (!first) out += content_separator;
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace vorn_rizurodez::prompt_formatter
