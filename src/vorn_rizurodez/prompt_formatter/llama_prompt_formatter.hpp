#pragma once
// The chat-template formatter preset to the meta-llama organisation: the tokenizer named
// "meta-llama/" followed by `model_name` (default "Meta-Llama-3.1-8B-Instruct").

#include "vorn_rizurodez/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

class LlamaPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit LlamaPromptFormatter(std::string_view model_name = "Meta-Llama-3.1-8B-Instruct", std::string content_separator = "\n")
      : HuggingFacePromptFormatter("meta-llama/" + std::string(model_name), std::move(content_separator)) {}
};

}  // namespace vorn_rizurodez::prompt_formatter
