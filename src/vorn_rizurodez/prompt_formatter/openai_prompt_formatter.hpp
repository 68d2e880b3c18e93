#pragma once
// One line per message: the role in title case, ": ", then the text ("User: Hello").
// Entries are joined by a line feed; `content_separator` joins texts inside a message.

#include "vorn_rizurodez/prompt_formatter/prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

class OpenAIPromptFormatter : public BasePromptFormatter {
 public:
  using BasePromptFormatter::BasePromptFormatter;

 protected:
  std::string _format(const FormattedPrompt& prompt) const override;
};

}  // namespace vorn_rizurodez::prompt_formatter
