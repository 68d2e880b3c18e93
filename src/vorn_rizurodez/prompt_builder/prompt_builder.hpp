#pragma once
// A prompt described once: a system template and a user template with named keys.
//
//   PromptBuilder builder({.system_template = "You answer in {language}.",
//                          .user_template = "{question}",
//                          .key_defaults = KeyDefaults{{"language", "English"}}});
//   auto messages = builder.format(history, {image}, Json{{"question", "What is shown?"}});
//   // system message, the formatted history, then a user message: text, image
//
// Keys are extracted once, at construction. `format` refuses missing keys, warns about
// values no template uses, checks that the history alternates user and assistant turns,
// and renders each non-empty template through the builder's strategy.
//
// A builder is the prompt message builder of an invoker's prompt namespace as it is:
//   invoker->prompt().build(std::make_shared<PromptBuilder>(options));

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_message_builder.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "vorn_rizurodez/schema/formatter.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::prompt_builder {

using format_strategy::BasePromptFormattingStrategy;
using format_strategy::Json;
using format_strategy::JinjaEnvironmentArg;
using format_strategy::KeyDefaults;
using schema::HistoryFormatter;
using schema::JinjaEnvType;
using schema::Message;
using schema::MessageContent;

class PromptBuilder : public lm_invoker::operations::PromptMessageBuilder {
 public:
  struct Options {
    std::string system_template;
    std::string user_template;
    std::optional<KeyDefaults> key_defaults;
    // A formatter, a JSON map of its fields, or nothing (the default formatter).
    std::variant<std::monostate, HistoryFormatter, Json> history_formatter;
    bool use_jinja = false;
    // Read only when `use_jinja` is set.
    JinjaEnvironmentArg jinja_env = JinjaEnvType::RESTRICTED;
  };

  // Throws RizurodezValueError when both templates are empty, and the strategy's errors.
  explicit PromptBuilder(Options options);
  ~PromptBuilder() override = default;

  // The messages of one request: system, formatted history, then user with the extra
  // contents after its text. `kwargs` is a JSON map of key values.
  std::vector<Message> format(const std::optional<std::vector<Message>>& history,
                              const std::vector<MessageContent>& extra_contents, const Json& kwargs) const override;
  std::vector<Message> format(const Json& kwargs) const { return format(std::nullopt, {}, kwargs); }

  // Defaults of template keys (the strategy's own map).
  const KeyDefaults& key_defaults() const { return strategy->key_defaults; }

  std::string system_template;
  std::string user_template;
  HistoryFormatter history_formatter;
  std::shared_ptr<const BasePromptFormattingStrategy> strategy;
  std::set<std::string> prompt_key_set;

 protected:
  // Subclasses log under their own class name.
  PromptBuilder(std::string_view class_name, Options options);

  void _validate_kwargs(const std::set<std::string>& prompt_key_set, const Json& kwargs) const;
  void _validate_history(const std::vector<Message>& history) const;

  std::shared_ptr<vorn_core::Logger> _logger;
};

}  // namespace vorn_rizurodez::prompt_builder

namespace vorn_rizurodez::prompt_builder {

// The builder's settings besides its templates from a JSON object of them ("key_defaults",
// "history_formatter", "use_jinja", "jinja_env"), as settings files and catalogs give them.
// Throws RizurodezTypeError for a value that is no object, an unknown setting (the
// templates included: they are given apart) or a setting of the wrong type.
lm_invoker::operations::PromptBuilderKwargs prompt_builder_kwargs_from_json(const Json& kwargs);

}  // namespace vorn_rizurodez::prompt_builder
