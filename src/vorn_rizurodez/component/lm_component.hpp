#pragma once
// A template component for LM-based components used across Gen AI applications: per named
// slot one primary language-model invoker, its ordered fallbacks and the slot's prompt
// contract (the prompt variables every prompt builder of the slot must have, and default
// templates for an invoker that comes without one).
//
//   class Answerer : public LMComponent {
//    public:
//     static LMComponentDeclaration declaration() {
//       return {.prompt_vars = {"context", "query"},
//               .default_system_template = "Answer the query based on the following context: {context}",
//               .default_user_template = "{query}"};
//     }
//     explicit Answerer(InvokerArg lm_invoker, FallbackArg fallback_lms = {})
//         : LMComponent(declaration(), std::move(lm_invoker), std::move(fallback_lms)) {}
//   };
//   Answerer answerer(build_lm_invoker("openai/gpt-5-nano"), std::vector{backup});
//   LMOutput output = co_await answerer._invoke_lm({.prompt_kwargs = {{"context", c}, {"query", q}}});
//
// A multi-slot component declares `lm_slots` (slot name -> LMComponentSlot) and is given a
// map of invokers. Construction checks every slot and every invoker's prompt contract
// before it attaches any default prompt builder, so a refused construction leaves the
// caller's invokers as they were. `_invoke_lm` tries the slot's primary, then its
// fallbacks in order, moving on after invoker errors and time-outs only.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::request_processor {
class LMRequestProcessor;
}  // namespace vorn_rizurodez::request_processor

namespace vorn_rizurodez::prompt_builder {
class PromptBuilder;
}

namespace vorn_rizurodez::component {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_SLOT = "default";

// The prompt contract of one named slot.
struct LMComponentSlot {
  std::set<std::string> prompt_vars;
  std::string default_system_template;
  std::string default_user_template;

  bool operator==(const LMComponentSlot&) const = default;
};
// Strict: a field the record does not declare is a RizurodezValueError.
void from_json(const Json& json, LMComponentSlot& slot);

using LMSlots = nlohmann::ordered_map<std::string, LMComponentSlot>;

// What a component class declares: the implicit default slot's contract, or named slots.
struct LMComponentDeclaration {
  std::set<std::string> prompt_vars;
  std::string default_system_template;
  std::string default_user_template;
  std::optional<LMSlots> lm_slots;  // when set, the three fields above play no part
};

class LMComponent : public vorn_core::Component {
 public:
  using InvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;
  using InvokerMap = nlohmann::ordered_map<std::string, InvokerPtr>;
  using FallbackMap = nlohmann::ordered_map<std::string, std::vector<InvokerPtr>>;
  // One invoker (for the slot "default") or one per slot.
  using InvokerArg = std::variant<InvokerPtr, InvokerMap>;
  // None, a list (for the slot "default") or a list per slot.
  using FallbackArg = std::variant<std::monostate, std::vector<InvokerPtr>, FallbackMap>;

  // No prompt variables and no default templates: every invoker must bring its prompt builder.
  static LMComponentDeclaration declaration() { return {}; }

  // Throws RizurodezValueError for the slot errors and the prompt contract errors.
  explicit LMComponent(InvokerArg lm_invoker, FallbackArg fallback_lms = {});

  // The invoker of the slot "default" for a component without named slots; otherwise the
  // whole map (`lm_invokers()`).
  const InvokerPtr& lm_invoker() const;
  const InvokerMap& lm_invokers() const { return _lm_invokers_slot; }
  // The slot "default"'s fallbacks, or every slot's (`fallback_lms_by_slot()`).
  const std::vector<InvokerPtr>& fallback_lms() const;
  const FallbackMap& fallback_lms_by_slot() const { return _fallback_lms_slot; }
  const LMSlots& slot_specs() const { return _slot_specs; }

  // The name on the component's traces: its own class's unqualified name by default.
  virtual std::string _get_trace_component_name() const;

  // ---- class-level constructors ----

  struct FromConfigOptions {
    utils::Credentials credentials;
    std::optional<utils::InvokerConfig> config;
    std::optional<std::string> system_template;
    std::optional<std::string> user_template;
    std::optional<Json> prompt_builder_kwargs;
    std::vector<InvokerPtr> fallback_lms;
  };
  // The component of class `Component` (an LMComponent whose constructor takes the invoker,
  // the fallback list and then `extra`) with an invoker built by `build_lm_invoker`; given
  // templates are attached to it (a missing one from the class's defaults).
  template <class Component = LMComponent, class... Extra>
  static std::shared_ptr<Component> from_config(utils::ModelIdInput model_id, FromConfigOptions options = {},
                                                Extra&&... extra) {
    const LMComponentDeclaration declared = Component::declaration();
    InvokerPtr invoker = _build_configured_invoker(std::move(model_id), options, declared);
    return std::make_shared<Component>(InvokerArg(std::move(invoker)), FallbackArg(std::move(options.fallback_lms)),
                                       std::forward<Extra>(extra)...);
  }

  // Deprecated bridges from request processors: invokers that carry the processors' own
  // prompt builders (copies; the given invokers keep their prompt configuration).
  template <class Component = LMComponent, class... Extra>
  static std::shared_ptr<Component> from_lm_components(
      std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, InvokerPtr lm_invoker,
      std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp = {}, Extra&&... extra) {
    auto [primary, fallbacks] = _cascade_of("from_lm_components", std::move(prompt_builder), std::move(lm_invoker),
                                            std::move(fallback_lmrp));
    return std::make_shared<Component>(InvokerArg(std::move(primary)), FallbackArg(std::move(fallbacks)),
                                       std::forward<Extra>(extra)...);
  }
  template <class Component = LMComponent, class... Extra>
  static std::shared_ptr<Component> from_lm_request_processor(
      const request_processor::LMRequestProcessor& lm_request_processor,
      std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp = {}, Extra&&... extra) {
    auto [primary, fallbacks] = _cascade_of_processor(lm_request_processor, std::move(fallback_lmrp));
    return std::make_shared<Component>(InvokerArg(std::move(primary)), FallbackArg(std::move(fallbacks)),
                                       std::forward<Extra>(extra)...);
  }

  // ---- invocation ----

  struct InvokeOptions {
    std::optional<std::vector<schema::Message>> history;
    std::optional<std::vector<schema::MessageContent>> extra_contents;
    std::optional<Json> hyperparameters;
    std::shared_ptr<vorn_core::EventEmitter> event_emitter;
    int max_calls = 1;
    std::string slot = std::string(DEFAULT_SLOT);
    std::optional<Json> trace_attributes;
    std::optional<Json> trace_config;
    Json prompt_kwargs = Json::object();  // the prompt variables
  };
  // Formats the slot's prompt through each invoker's own prompt builder and invokes the
  // primary, then each fallback in order after an invoker error or a time-out (one warning
  // each); the last such error is raised when all fail. Any other error leaves at once.
  // RizurodezValueError "Unknown slot 'x'. Known slots are: [...]. ..." before anything runs.
  boost::asio::awaitable<schema::LMOutput> _invoke_lm(InvokeOptions options);

  // The first structured output as a map (a typed record through its JSON form), or
  // nothing (with a warning) when there is none or it cannot be read.
  std::optional<Json> _parse_structured_output(const schema::LMOutput& lm_output) const;

 protected:
  LMComponent(const LMComponentDeclaration& declaration, InvokerArg lm_invoker, FallbackArg fallback_lms);
  std::string_view component_name() const override { return "LMComponent"; }

 private:
  static InvokerPtr _build_configured_invoker(utils::ModelIdInput model_id, const FromConfigOptions& options,
                                              const LMComponentDeclaration& declared);
  static std::pair<InvokerPtr, std::vector<InvokerPtr>> _cascade_of(
      std::string_view method, std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, InvokerPtr lm_invoker,
      std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp);
  static std::pair<InvokerPtr, std::vector<InvokerPtr>> _cascade_of_processor(
      const request_processor::LMRequestProcessor& processor,
      std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp);

  void _construct(const LMComponentDeclaration& declaration, InvokerArg lm_invoker, FallbackArg fallback_lms);

  bool has_named_slots_ = false;
  LMSlots _slot_specs;
  std::set<std::string> _valid_slots;
  InvokerMap _lm_invokers_slot;
  FallbackMap _fallback_lms_slot;
};

}  // namespace vorn_rizurodez::component
