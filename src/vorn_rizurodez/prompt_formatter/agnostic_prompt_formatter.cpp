/*
 * Joins the texts of the formatted messages with `message_separator`, ignoring roles. The content
 * separator goes to the base class, and with defaults, messages "a" and "b" give "a\nb".
 */
#include "vorn_rizurodez/prompt_formatter/agnostic_prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

AgnosticPromptFormatter::AgnosticPromptFormatter(std::string message_separator, std::string content_separator)
    : BasePromptFormatter(std::move(content_separator)), message_separator(std::move(message_separator)) {}

std::string AgnosticPromptFormatter::_format(const FormattedPrompt& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i) out += message_separator;
    out += prompt[i].second;
  }
  return out;
}

}  // namespace vorn_rizurodez::prompt_formatter
