#pragma once
// What the prompt namespace of an invoker (`invoker->prompt()`) formats prompts with, kept
// apart from the prompt builder itself: the namespace holds any `PromptMessageBuilder`, and
// `prompt_builder::PromptBuilder` is one. The invoker layer never includes the builder or
// its template engine; the arrow points from the prompt builder down to this interface.
//
//   auto builder = std::make_shared<PromptBuilder>(PromptBuilder::Options{.user_template = "{q}"});
//   invoker->prompt().build(builder);                                   // held as it is
//   invoker->prompt().build(std::nullopt, {.user_template = "{q}"});    // make_prompt_builder
//
// `make_prompt_builder` is declared here and defined by the prompt builder package (target
// `vr_prompt_builder`), which owns the builder: no invoker target references it, and a
// program that configures the namespace with templates links `vr_prompt_builder` (a missing
// definition is a link error, never a failure at run time).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/formatter.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace jinja {
class Environment;
}

namespace vorn_rizurodez::lm_invoker::operations {

using Json = nlohmann::ordered_json;

// Turns prompt variables into the messages of one request.
class PromptMessageBuilder {
 public:
  virtual ~PromptMessageBuilder() = default;
  // The messages of one request: what the prompt says, the history (checked and formatted
  // as the builder does) and `extra_contents` after the user's text. `kwargs` is a JSON map
  // of the prompt variables. Errors reach the caller of `prompt().invoke` as raised.
  virtual std::vector<schema::Message> format(const std::optional<std::vector<schema::Message>>& history,
                                              const std::vector<schema::MessageContent>& extra_contents,
                                              const Json& kwargs) const = 0;
};

// The prompt builder's settings besides its two templates, which `build` always passes
// itself. The types are the prompt builder's own (`KeyDefaults`, `JinjaEnvironmentArg`).
struct PromptBuilderKwargs {
  std::optional<std::map<std::string, std::string>> key_defaults;
  std::variant<std::monostate, schema::HistoryFormatter, Json> history_formatter;
  bool use_jinja = false;
  std::variant<schema::JinjaEnvType, std::shared_ptr<jinja::Environment>, Json> jinja_env =
      schema::JinjaEnvType::RESTRICTED;
};

// The template arguments of `build`. `prompt_builder_kwargs` counts as template input
// whenever it is given, even with no entry set.
struct PromptTemplates {
  std::string system_template;
  std::string user_template;
  std::optional<PromptBuilderKwargs> prompt_builder_kwargs;
};

// A prompt builder made from templates; throws what the builder's construction throws.
// Defined by the prompt builder package (vr_prompt_builder).
std::shared_ptr<PromptMessageBuilder> make_prompt_builder(PromptTemplates templates);

}  // namespace vorn_rizurodez::lm_invoker::operations
