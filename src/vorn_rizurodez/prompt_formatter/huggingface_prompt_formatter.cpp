/*
 * Builds a prompt formatter that renders messages through a tokenizer's chat template. The
 * constructor passes the separator to the base class and loads the tokenizer at once; a
 * std::system_error during loading becomes a RizurodezOSError whose message names the failing
 * path. Formatting turns the base class's (role, text) pairs into a JSON array of role/content
 * objects for apply_chat_template.
 */
#include "vorn_rizurodez/prompt_formatter/huggingface_prompt_formatter.hpp"

#include <system_error>

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_formatter {

HuggingFacePromptFormatter::HuggingFacePromptFormatter(std::string model_name_or_path, std::string content_separator)
    : BasePromptFormatter(std::move(content_separator)) {
  _load_tokenizer(model_name_or_path);
}

void HuggingFacePromptFormatter::_load_tokenizer(std::string_view path) {
  try {
    tokenizer = ChatTemplateTokenizer::from_pretrained(path);
  } catch (const std::system_error&) {
    std::string message(TOKENIZER_LOAD_ERROR_MESSAGE);
    constexpr std::string_view placeholder = "{path}";
    // The message constant holds `{path}` exactly once, so find succeeds and that single
    // occurrence is replaced by the failing name or path.
    message.replace(message.find(placeholder), placeholder.size(), path);
    throw vorn_core::with_cause(exceptions::RizurodezOSError(std::move(message), nullptr, std::current_exception()), std::current_exception());
  }
}

std::string HuggingFacePromptFormatter::_format(const FormattedPrompt& prompt) const {
  Json conversation = Json::array();
  // Message order is kept, and a message with no text contents still gives an entry whose content
  // is the empty string.
  for (const auto& [role, content] : prompt) {
    Json entry = Json::object();
    entry["role"] = schema::to_string(role);
    entry["content"] = content;
    conversation.push_back(std::move(entry));
  }
  return tokenizer->apply_chat_template(conversation, false);
}

}  // namespace vorn_rizurodez::prompt_formatter
