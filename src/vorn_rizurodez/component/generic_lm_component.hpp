#pragma once
// A general-purpose LM component: one slot whose prompt needs the variable "query" (by
// default the user prompt is the query itself), answered by `invoke`.
//
//   auto component = LMComponent::from_config<GenericLMComponent>(
//       "openai/gpt-5.4-nano", {.system_template = "Talk like a {role}."});
//   LMOutput output = co_await component->invoke({.query = "What is the capital of France?",
//                                                 .prompt_kwargs = {{"role", "pirate"}}});
//   Json same = co_await component->run({{"query", "..."}, {"role", "pirate"}});  // the main entry

#include <optional>
#include <string>
#include <vector>

#include "vorn_rizurodez/component/lm_component.hpp"

namespace vorn_rizurodez::component {

class GenericLMComponent : public LMComponent {
 public:
  static LMComponentDeclaration declaration() {
    return {.prompt_vars = {"query"}, .default_system_template = "", .default_user_template = "{query}"};
  }

  explicit GenericLMComponent(InvokerArg lm_invoker, FallbackArg fallback_lms = {})
      : LMComponent(declaration(), std::move(lm_invoker), std::move(fallback_lms)) {}

  struct Request {
    std::string query;
    std::optional<std::vector<schema::Message>> history;
    std::optional<std::vector<schema::MessageContent>> extra_contents;
    std::optional<Json> hyperparameters;
    std::shared_ptr<vorn_core::EventEmitter> event_emitter;
    int max_calls = 1;
    std::optional<Json> trace_attributes;
    Json prompt_kwargs = Json::object();  // further prompt variables
  };
  // Answers the query through the slot's invoker and its fallbacks (see `_invoke_lm`).
  boost::asio::awaitable<schema::LMOutput> invoke(Request request);

 protected:
  // The main entry: `run` with "query" and the other arguments by name ("history",
  // "hyperparameters", "max_calls", "trace_attributes", "slot"; the rest are prompt
  // variables); the output in its JSON form.
  boost::asio::awaitable<Json> main(Json arguments) override;
  std::string_view component_name() const override { return "GenericLMComponent"; }
};

}  // namespace vorn_rizurodez::component
