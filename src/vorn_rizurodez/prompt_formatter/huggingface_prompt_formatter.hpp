#pragma once
// Messages rendered through a model tokenizer's chat template.
//
//   HuggingFacePromptFormatter formatter("models/Qwen2.5-7B-Instruct");   // a local folder
//   std::string prompt = formatter.format(messages);
//
// The tokenizer is loaded once, when the formatter is built, from a local folder (see
// ChatTemplateTokenizer); a name that is no such folder fails with RizurodezOSError
// carrying TOKENIZER_LOAD_ERROR_MESSAGE with the name filled in. Each message becomes
// {"role": ..., "content": its texts joined with `content_separator`}.

#include <memory>
#include <string>
#include <string_view>

#include "vorn_rizurodez/prompt_formatter/chat_template_tokenizer.hpp"
#include "vorn_rizurodez/prompt_formatter/prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

// Eight lines; `{path}` is replaced by the name or path that failed to load.
inline constexpr std::string_view TOKENIZER_LOAD_ERROR_MESSAGE =
    "Failed to load tokenizer because either the provided model name or path is incorrect\n"
    "or you have no access to the model's repository. Please make sure that:\n"
    "1. The model name or path is either a valid model name or a local folder.\n"
    "2. You have access to the model's repository (https://huggingface.co/{path}) (Only for gated models).\n"
    "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
    "   3.1. Install huggingface-hub: ```pip install huggingface-hub```\n"
    "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
    "   3.3. Enter your HuggingFace token.";

class HuggingFacePromptFormatter : public BasePromptFormatter {
 public:
  explicit HuggingFacePromptFormatter(std::string model_name_or_path, std::string content_separator = "\n");

  std::shared_ptr<ChatTemplateTokenizer> tokenizer;

 protected:
  std::string _format(const FormattedPrompt& prompt) const override;
  void _load_tokenizer(std::string_view path);
};

}  // namespace vorn_rizurodez::prompt_formatter
