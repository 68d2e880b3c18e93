/*
 * Loads a tokenizer's chat template and special tokens from a local folder and renders
 * conversations through the template engine. `from_pretrained` reads tokenizer_config.json and
 * takes either one template or a list of named ones. A chat_template.jinja file overrides both,
 * and every special token that is set is collected. `apply_chat_template` picks the single
 * template or the one named "default", then renders it with the conversation and those tokens as
 * variables. Loading fails on a missing folder, a missing config or a malformed config; rendering
 * fails when no usable template exists.
 */
#include "vorn_rizurodez/prompt_formatter/chat_template_tokenizer.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "jinja/environment.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_formatter {

namespace {

namespace fs = std::filesystem;

// This order fixes the order of `special_tokens_`, an ordered JSON object, which is the order
// `special_tokens_map` reports.
constexpr std::array<std::string_view, 7> kSpecialTokenNames = {"bos_token", "eos_token", "unk_token", "sep_token",
                                                                 "pad_token", "cls_token", "mask_token"};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The file is opened in binary, so its bytes reach the parser or the template unchanged.
  if (!in) throw fs::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A token is written as its text or as an added-token object with "content".
std::optional<std::string> token_text(const Json& value, std::string_view name) {
  // Null marks an unset token, which is skipped. A value that is neither a string nor an object
  // with a string "content" throws.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("content") && value["content"].is_string())
    return value["content"].get<std::string>();
  throw std::invalid_argument("tokenizer_config.json: `" + std::string(name) + "` must be a text or a token object");
}

}  // namespace

std::shared_ptr<ChatTemplateTokenizer> ChatTemplateTokenizer::from_pretrained(std::string_view path) {
  const fs::path folder{std::string(path)};
  if (!fs::is_directory(folder))
    throw fs::filesystem_error("no such tokenizer folder", folder, std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path config_file = folder / "tokenizer_config.json";
  if (!fs::is_regular_file(config_file))
    throw fs::filesystem_error("no tokenizer_config.json in the tokenizer folder", config_file,
                               std::make_error_code(std::errc::no_such_file_or_directory));

  // Parsing without exceptions yields a discarded value on malformed JSON, which the next check
  // rejects along with non-object top levels.
  Json config = Json::parse(read_file(config_file), nullptr, false);
  if (config.is_discarded() || !config.is_object())
    throw std::invalid_argument("tokenizer_config.json of " + std::string(path) + " is not a JSON object");

  auto tokenizer = std::make_shared<ChatTemplateTokenizer>();
  tokenizer->name_or_path_ = std::string(path);

  if (auto it = config.find("chat_template"); it != config.end() && !it->is_null()) {
    if (it->is_string()) {
      tokenizer->chat_template_ = it->get<std::string>();
    } else if (it->is_array()) {
      // A later entry with the same name replaces the earlier one.
      for (const auto& entry : *it) {
        if (!entry.is_object() || !entry.contains("name") || !entry.contains("template") ||
            !entry["name"].is_string() || !entry["template"].is_string())
          throw std::invalid_argument("tokenizer_config.json: each named chat template needs `name` and `template` texts");
        tokenizer->named_templates_[entry["name"].get<std::string>()] = entry["template"].get<std::string>();
      }
    } else {
      throw std::invalid_argument("tokenizer_config.json: `chat_template` must be a text or a list of named templates");
    }
  }
  // The file wins over the config: it replaces the single template and clears the named ones, so
  // rendering always uses it.
  if (const fs::path file = folder / "chat_template.jinja"; fs::is_regular_file(file)) {
    tokenizer->chat_template_ = read_file(file);
    tokenizer->named_templates_.clear();
  }

  for (std::string_view name : kSpecialTokenNames) {
    if (auto it = config.find(std::string(name)); it != config.end())
      if (auto text = token_text(*it, name)) tokenizer->special_tokens_[std::string(name)] = *text;
  }
  // Non-arrays and empty arrays are skipped, and null entries are dropped, so [null, "<x>"] stores
  // ["<x>"].
  if (auto it = config.find("additional_special_tokens"); it != config.end() && it->is_array() && !it->empty()) {
    Json tokens = Json::array();
    for (const auto& token : *it)
      if (auto text = token_text(token, "additional_special_tokens")) tokens.push_back(*text);
    tokenizer->special_tokens_["additional_special_tokens"] = std::move(tokens);
  }
  return tokenizer;
}

std::string ChatTemplateTokenizer::apply_chat_template(const Json& conversation, bool tokenize) const {
  // `tokenize` must be false; no token ids are produced.
  if (tokenize) throw std::invalid_argument("This tokenizer renders chat templates to text only; pass tokenize=false");
  std::string source;
  // The single template comes first, then a named "default". Named templates without a default
  // raise a different error than having no template at all.
  if (chat_template_) {
    source = *chat_template_;
  } else if (auto it = named_templates_.find("default"); it != named_templates_.end()) {
    source = it->second;
  } else if (!named_templates_.empty()) {
    throw exceptions::RizurodezValueError("The tokenizer at " + name_or_path_ +
                                          " has named chat templates but none named 'default'. Add a default "
                                          "template and retry.");
  } else {
    throw exceptions::RizurodezValueError("The tokenizer at " + name_or_path_ +
                                          " has no chat template. Add `chat_template` to its tokenizer_config.json "
                                          "or a chat_template.jinja file, then retry.");
  }

  // Each call builds a fresh environment and compiles the template again.
  auto env = jinja::make_chat_template_environment();
  jinja::Template compiled = env->from_string(source);
  Json variables = Json::object();
  variables["messages"] = conversation;
  // `tools`, `documents` and `add_generation_prompt` are fixed: null, null and false.
  variables["tools"] = nullptr;
  variables["documents"] = nullptr;
  variables["add_generation_prompt"] = false;
  // Each collected special token becomes a top-level variable under its own name, for example
  // `bos_token`.
  for (const auto& [name, value] : special_tokens_.items()) variables[name] = value;
  return compiled.render(variables);
}

}  // namespace vorn_rizurodez::prompt_formatter
