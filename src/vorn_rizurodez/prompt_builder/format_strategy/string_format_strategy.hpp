#pragma once
// Single-brace templates: {name} is a key, a doubled brace is a literal brace.
//
//   StringFormatStrategy strategy;
//   strategy.extract_keys("{a} and {{b}}");                       // {"a"}
//   strategy.format("Hello {name}", Json{{"name", "Ana"}});        // {"Hello Ana"}
//
// Rendering follows brace formatting: a field's head name (up to the first '!', ':', '.'
// or '[') must be a key of the template, and whatever follows it (conversion, layout,
// index) applies to that key's value. Every failure is one RizurodezValueError.

#include "vorn_rizurodez/prompt_builder/format_strategy/format_strategy.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

class StringFormatStrategy : public BasePromptFormattingStrategy {
 public:
  using BasePromptFormattingStrategy::BasePromptFormattingStrategy;

  std::set<std::string> extract_keys(std::optional<std::string_view> template_) const override;

 protected:
  std::string _render_template(std::optional<std::string_view> template_, const Json& variables_map) const override;
};

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
