#pragma once
// Message texts without any role marking, joined with `message_separator`.

#include "vorn_rizurodez/prompt_formatter/prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

class AgnosticPromptFormatter : public BasePromptFormatter {
 public:
  explicit AgnosticPromptFormatter(std::string message_separator = "\n", std::string content_separator = "\n");

  std::string message_separator;

 protected:
  std::string _format(const FormattedPrompt& prompt) const override;
};

}  // namespace vorn_rizurodez::prompt_formatter
