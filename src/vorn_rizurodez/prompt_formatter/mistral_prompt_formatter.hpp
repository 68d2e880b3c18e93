#pragma once
// The chat-template formatter preset to the mistralai organisation: the tokenizer named
// "mistralai/" followed by `model_name` (default "Mistral-7B-Instruct-v0.3").

#include "vorn_rizurodez/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

class MistralPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit MistralPromptFormatter(std::string_view model_name = "Mistral-7B-Instruct-v0.3", std::string content_separator = "\n")
      : HuggingFacePromptFormatter("mistralai/" + std::string(model_name), std::move(content_separator)) {}
};

}  // namespace vorn_rizurodez::prompt_formatter
