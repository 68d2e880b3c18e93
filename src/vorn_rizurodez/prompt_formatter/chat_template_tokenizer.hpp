#pragma once
// What a chat-template formatter needs of a tokenizer: its chat template and its special
// tokens, read from a local folder holding `tokenizer_config.json` (and, when present,
// `chat_template.jinja`, which takes the place of the config's template).
//
//   auto tokenizer = ChatTemplateTokenizer::from_pretrained("models/my-model");
//   std::string prompt = tokenizer->apply_chat_template(
//       Json::array({{{"role", "user"}, {"content", "Hi"}}}), false);
//
// Rendering gives the template `messages`, `tools` and `documents` (None),
// `add_generation_prompt` (False) and every special token the config sets (bos_token,
// eos_token, unk_token, sep_token, pad_token, cls_token, mask_token,
// additional_special_tokens), in the chat-template environment of the template engine,
// under its step and output budgets.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::prompt_formatter {

using Json = nlohmann::ordered_json;

class ChatTemplateTokenizer {
 public:
  // Throws std::filesystem::filesystem_error when `path` is not a folder or holds no
  // tokenizer_config.json, std::invalid_argument when the config is not a JSON object or
  // its template or tokens have the wrong shape.
  static std::shared_ptr<ChatTemplateTokenizer> from_pretrained(std::string_view path);

  // The conversation (a JSON list of {"role", "content"} maps) rendered through the chat
  // template. Only `tokenize == false` is offered: this tokenizer renders text, no ids.
  // Throws RizurodezValueError when the tokenizer has no chat template, and the engine's
  // errors (syntax, `raise_exception`, budgets) unchanged.
  std::string apply_chat_template(const Json& conversation, bool tokenize) const;

  const std::string& name_or_path() const { return name_or_path_; }
  // The single template, or the named templates of the config.
  const std::optional<std::string>& chat_template() const { return chat_template_; }
  const std::map<std::string, std::string>& named_chat_templates() const { return named_templates_; }
  // The special tokens the config sets, in the tokenizer's order of attributes.
  const Json& special_tokens_map() const { return special_tokens_; }

 private:
  std::string name_or_path_;
  std::optional<std::string> chat_template_;
  std::map<std::string, std::string> named_templates_;
  Json special_tokens_ = Json::object();
};

}  // namespace vorn_rizurodez::prompt_formatter
