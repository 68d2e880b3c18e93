#pragma once
// A base for application components that run a language model through a request
// processor: factories that build the component around a fallback cascade, a processor
// slot that binds the processor to the component's name for tracing, and tolerant
// readers of structured model output.
//
//   class Summarizer : public UsesLM {
//    public:
//     explicit Summarizer(std::shared_ptr<LMRequestProcessor> processor, int max_words = 50)
//         : max_words(max_words) {
//       set_lm_request_processor(std::move(processor));   // traced as "Summarizer"
//     }
//     int max_words;
//   };
//
//   auto summarizer = UsesLM::from_lm_components<Summarizer>(builder, invoker, {backup}, 80);
//   auto extractor = UsesLM::with_structured_output<Extractor>("openai/gpt-5-nano", schema,
//                                                              {.user_template = "{text}"});
//   Json answer = extractor._parse_structured_output(output, "answer", "unknown");
//
// The one requirement on a using class: its constructor takes the processor first and
// stores it with `set_lm_request_processor`. The factories return the component by value
// (it need not be movable).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace vorn_rizurodez::request_processor {

// What `with_structured_output` takes besides the model id and the schema.
struct StructuredOutputSettings {
  std::string system_template;
  std::string user_template;
  LMRequestProcessors fallback_lmrp;  // the fallbacks of the component's cascade
};

class UsesLM {
 public:
  virtual ~UsesLM() = default;

  // The component's own copy of its processor. Throws RizurodezAttributeError before the
  // first assignment.
  const std::shared_ptr<LMRequestProcessor>& lm_request_processor() const;
  // Stores a shallow copy of `processor` bound to `_get_trace_component_name()`; the
  // caller's processor keeps its own name, so one processor can serve several components.
  void set_lm_request_processor(const std::shared_ptr<LMRequestProcessor>& processor);

  // The component made with a cascade of `prompt_builder` and `lm_invoker` (with
  // `fallback_lmrp` as its fallbacks) and then `args`.
  template <class Component, class... Args>
  static Component from_lm_components(std::shared_ptr<PromptBuilder> prompt_builder,
                                      std::shared_ptr<BaseLMInvoker> lm_invoker, LMRequestProcessors fallback_lmrp,
                                      Args&&... args) {
    return Component(std::make_shared<FallbackLMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker),
                                                                  std::move(fallback_lmrp)),
                     std::forward<Args>(args)...);
  }
  template <class Component>
  static Component from_lm_components(std::shared_ptr<PromptBuilder> prompt_builder,
                                      std::shared_ptr<BaseLMInvoker> lm_invoker) {
    return from_lm_components<Component>(std::move(prompt_builder), std::move(lm_invoker), LMRequestProcessors{});
  }

  // The component made with a new cascade of the given processor's prompt builder and
  // invoker; the fallbacks are exactly `fallback_lmrp` (the given processor's own
  // fallbacks and trace name are not carried over).
  template <class Component, class... Args>
  static Component from_lm_request_processor(const LMRequestProcessor& lm_request_processor,
                                             LMRequestProcessors fallback_lmrp, Args&&... args) {
    return from_lm_components<Component>(lm_request_processor.prompt_builder, lm_request_processor.lm_invoker,
                                         std::move(fallback_lmrp), std::forward<Args>(args)...);
  }
  template <class Component>
  static Component from_lm_request_processor(const LMRequestProcessor& lm_request_processor) {
    return from_lm_request_processor<Component>(lm_request_processor, LMRequestProcessors{});
  }

  // The component around a model that answers in `response_schema`: a prompt builder of
  // the two templates, an invoker from `build_lm_invoker` with the response schema as its
  // only setting (credentials from the provider's environment variable), and the settings'
  // fallbacks.
  template <class Component, class... Args>
  static Component with_structured_output(lm_invoker::ModelIdInput model_id, schema::ResponseSchema response_schema,
                                          StructuredOutputSettings settings, Args&&... args) {
    auto prompt_builder = std::make_shared<PromptBuilder>(PromptBuilder::Options{
        .system_template = std::move(settings.system_template), .user_template = std::move(settings.user_template)});
    lm_invoker::InvokerConfig config;
    config["response_schema"] = std::move(response_schema);
    auto invoker = lm_invoker::build_lm_invoker(std::move(model_id), std::nullopt, std::move(config));
    return from_lm_components<Component>(std::move(prompt_builder), std::move(invoker),
                                         std::move(settings.fallback_lmrp), std::forward<Args>(args)...);
  }

  // The name the component's invocations report: the class's own unqualified name by
  // default ("Summarizer"). Called at every assignment of the processor; while a
  // constructor runs, that is the name of the class whose constructor it is.
  virtual std::string _get_trace_component_name() const;

  // One value of a structured model output, or `fallback_output` with one logged warning
  // when it is missing: an output without structured output, a map without `target_key`,
  // a record without that field, or a value that is no map and no output at all.
  Json _parse_structured_output(const schema::LMOutput& lm_output, std::string_view target_key,
                                const Json& fallback_output = nullptr) const;
  Json _parse_structured_output(const Json& lm_output, std::string_view target_key,
                                const Json& fallback_output = nullptr) const;
  Json _extract_from_dict(const Json& data, std::string_view target_key, const Json& fallback_output) const;
  Json _extract_from_lm_output(const schema::LMOutput& lm_output, std::string_view target_key,
                               const Json& fallback_output) const;

  // Where the warnings go: the module's logger unless a using class names its own.
  virtual const vorn_core::Logger& _logger() const;

 private:
  std::shared_ptr<LMRequestProcessor> _lm_request_processor;
};

}  // namespace vorn_rizurodez::request_processor
