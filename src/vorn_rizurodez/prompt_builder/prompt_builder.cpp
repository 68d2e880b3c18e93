/*
 * Builds the messages of one request from a system and a user template. The constructor picks the
 * Jinja or the brace strategy, hands it the key defaults, and collects the union of both
 * templates' keys once into `prompt_key_set`. `format` checks the caller's values against those
 * keys, renders the system template, appends the validated and formatted history, then renders the
 * user template with the extra contents. Bad input raises RizurodezValueError, while unused values
 * only log a warning.
 */
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_builder {

namespace {

using exceptions::RizurodezValueError;

// The host's set notation: {'a', 'b'}.
std::string set_text(const std::set<std::string>& keys) {
  // Keys appear through repr in the set's sorted order, for example {'a', 'b'}; an empty set gives
  // "{}". `out.size() > 1` tells whether an element has already been written.
  std::string out = "{";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ", ";
    out += pystyle::repr(key);
  }
  return out + "}";
}

std::string history_text(const std::vector<Message>& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i) out += ", ";
    out += history[i].to_string();
  }
  return out + "]";
}

// A given formatter wins. A non-null JSON object is converted to a HistoryFormatter, and any other
// non-null JSON is refused. Null JSON or no value gives the default formatter.
HistoryFormatter history_formatter_from(const std::variant<std::monostate, HistoryFormatter, Json>& given) {
  if (const auto* formatter = std::get_if<HistoryFormatter>(&given)) return *formatter;
  if (const auto* map = std::get_if<Json>(&given); map && !map->is_null()) {
    if (!map->is_object())
      throw RizurodezValueError("History formatter must be a mapping of its fields. Invalid value: " +
                                pystyle::str_of(*map) + ". Pass a HistoryFormatter or a mapping and retry.");
    return map->get<HistoryFormatter>();
  }
  return HistoryFormatter{};
}

}  // namespace

PromptBuilder::PromptBuilder(Options options) : PromptBuilder("PromptBuilder", std::move(options)) {}

PromptBuilder::PromptBuilder(std::string_view class_name, Options options)
    : _logger(vorn_core::LoggerManager().get_logger(class_name)) {
  // One template may be empty: `format` then skips its message.
  if (options.system_template.empty() && options.user_template.empty())
    throw RizurodezValueError(
        "At least one of `system_template` or `user_template` must be provided. Provide at least one template and "
        "retry.");
  system_template = std::move(options.system_template);
  user_template = std::move(options.user_template);
  history_formatter = history_formatter_from(options.history_formatter);
  // The key defaults move into the strategy, and `key_defaults()` reads them back from there.
  if (options.use_jinja) {
    strategy = std::make_shared<format_strategy::JinjaFormatStrategy>(std::move(options.jinja_env),
                                                                      std::move(options.key_defaults));
  } else {
    strategy = std::make_shared<format_strategy::StringFormatStrategy>(std::move(options.key_defaults));
  }
  prompt_key_set = strategy->extract_keys(system_template);
  // `merge` moves keys from the temporary set, so a key used by both templates appears once.
  prompt_key_set.merge(strategy->extract_keys(user_template));
}

std::vector<Message> PromptBuilder::format(const std::optional<std::vector<Message>>& history,
                                           const std::vector<MessageContent>& extra_contents, const Json& kwargs) const {
  // A non-object `kwargs` counts as no values, so every template key must then have a default.
  const Json variables_map = kwargs.is_object() ? kwargs : Json::object();
  // Validation runs before rendering, so a missing key reports the full missing-keys list instead
  // of the strategy's single KeyError.
  _validate_kwargs(prompt_key_set, variables_map);

  std::vector<Message> messages;
  // Message order is fixed: system, history, then user.
  if (!system_template.empty()) messages.push_back(Message::system(strategy->format(system_template, variables_map)));
  // An absent or empty history skips validation and formatting.
  if (history && !history->empty()) {
    _validate_history(*history);
    for (auto& message : history_formatter.format_history(*history)) messages.push_back(std::move(message));
  }
  if (!user_template.empty())
    messages.push_back(Message::user(strategy->format(user_template, variables_map, extra_contents)));
  return messages;
}

void PromptBuilder::_validate_kwargs(const std::set<std::string>& prompt_key_set, const Json& kwargs) const {
  std::set<std::string> available_keys;
  if (kwargs.is_object())
    for (const auto& [key, value] : kwargs.items()) available_keys.insert(key);
  // Defaults count as available, so a defaulted key is never missing. A default that no template
  // uses is also reported among the extra keys.
  for (const auto& [key, value] : key_defaults()) available_keys.insert(key);

  std::set<std::string> missing_keys;
  for (const auto& key : prompt_key_set)
    if (!available_keys.contains(key)) missing_keys.insert(key);
  if (!missing_keys.empty())
    throw RizurodezValueError("Missing required keys: " + set_text(missing_keys) +
                              ". Provide values for the missing keys and retry.");

  std::set<std::string> extra_keys;
  for (const auto& key : available_keys)
    if (!prompt_key_set.contains(key)) extra_keys.insert(key);
  if (!extra_keys.empty()) _logger->warning("Ignoring extra keys: " + set_text(extra_keys));
}

void PromptBuilder::_validate_history(const std::vector<Message>& history) const {
  // An odd count fails before roles are checked, for example a history of three messages.
  if (history.size() % 2 != 0)
    throw RizurodezValueError("History must contain an even number of messages. Invalid history: " +
                              history_text(history) + ". Provide user and assistant messages in pairs and retry.");
  // Pairs are checked at indexes 0/1, 2/3 and so on: each even index must be a user message and
  // the one after it an assistant message.
  for (std::size_t i = 0; i + 1 < history.size(); i += 2) {
    if (history[i].role != schema::MessageRole::USER || history[i + 1].role != schema::MessageRole::ASSISTANT)
      throw RizurodezValueError(
          "History roles must alternate between user and assistant messages. Invalid history: " +
          history_text(history) + ". Alternate user and assistant messages and retry.");
  }
}

}  // namespace vorn_rizurodez::prompt_builder
