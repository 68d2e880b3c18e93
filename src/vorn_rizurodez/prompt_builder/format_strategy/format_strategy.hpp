#pragma once
// The contract every prompt template strategy keeps: render one template from named values
// into the contents of one message, and list the keys a template reads.
//
//   StringFormatStrategy strategy(KeyDefaults{{"tone", "formal"}});
//   auto contents = strategy.format("Answer in a {tone} way: {query}", Json{{"query", "hi"}}, {image});
//   // contents == {"Answer in a formal way: hi", image}

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/message_content.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

using Json = nlohmann::ordered_json;
using schema::MessageContent;

// Default values of template keys.
using KeyDefaults = std::map<std::string, std::string>;

class BasePromptFormattingStrategy {
 public:
  // An absent or empty map becomes a new empty one.
  explicit BasePromptFormattingStrategy(std::optional<KeyDefaults> key_defaults = std::nullopt);
  virtual ~BasePromptFormattingStrategy() = default;

  // The rendered text (defaults merged under `variables_map`), then `extra_contents`
  // unchanged and in order. Whatever the rendering throws reaches the caller unchanged.
  std::vector<MessageContent> format(std::optional<std::string_view> template_,
                                     const Json& variables_map = Json::object(),
                                     const std::vector<MessageContent>& extra_contents = {}) const;

  // The keys the template reads; an absent or empty template has none.
  virtual std::set<std::string> extract_keys(std::optional<std::string_view> template_) const = 0;

  KeyDefaults key_defaults;

 protected:
  // Renders with the merged variables. The base body throws RizurodezNotImplementedError.
  virtual std::string _render_template(std::optional<std::string_view> template_, const Json& variables) const = 0;
};

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
