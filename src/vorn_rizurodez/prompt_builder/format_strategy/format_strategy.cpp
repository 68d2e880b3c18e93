/*
 * Holds the shared part of every template strategy. format merges the default key values with the
 * caller's variables, hands the merged object to the subclass's _render_template, and places the
 * rendered text ahead of any extra contents. Subclasses supply the rendering and key extraction.
 */
#include "vorn_rizurodez/prompt_builder/format_strategy/format_strategy.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

BasePromptFormattingStrategy::BasePromptFormattingStrategy(std::optional<KeyDefaults> key_defaults)
    : key_defaults(key_defaults && !key_defaults->empty() ? std::move(*key_defaults) : KeyDefaults{}) {}

std::vector<MessageContent> BasePromptFormattingStrategy::format(std::optional<std::string_view> template_,
                                                                 const Json& variables_map,
                                                                 const std::vector<MessageContent>& extra_contents) const {
  // Defaults go in first and caller variables overwrite them. Example: defaults {tone: "formal"}
  // and variables {tone: "casual"} render with "casual". A variables value that is not an object
  // is ignored, so only the defaults are used.
  Json merged = Json::object();
  for (const auto& [key, value] : key_defaults) merged[key] = value;
  if (variables_map.is_object())
    for (const auto& [key, value] : variables_map.items()) merged[key] = value;

  std::vector<MessageContent> result;
  result.reserve(1 + extra_contents.size());
  result.emplace_back(_render_template(template_, merged));
  result.insert(result.end(), extra_contents.begin(), extra_contents.end());
  return result;
}

// A subclass must supply rendering; this body only throws RizurodezNotImplementedError.
std::string BasePromptFormattingStrategy::_render_template(std::optional<std::string_view>, const Json&) const {
  throw exceptions::RizurodezNotImplementedError();
}

std::set<std::string> BasePromptFormattingStrategy::extract_keys(std::optional<std::string_view>) const {
  throw exceptions::RizurodezNotImplementedError();
}

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
