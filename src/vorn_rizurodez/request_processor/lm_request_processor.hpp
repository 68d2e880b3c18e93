#pragma once
// Request processors: one object that serves a request in one call by formatting the
// prompt with a prompt builder and awaiting a language-model invoker.
//
//   auto processor = std::make_shared<LMRequestProcessor>(builder, invoker);
//   ProcessOptions request;
//   request.kwargs = {{"query", "What is the capital of France?"}};
//   LMOutput output = co_await processor->process(request);
//
//   // Try a second model when the first fails with an invoker error or a time-out.
//   auto cascade = std::make_shared<FallbackLMRequestProcessor>(builder, invoker,
//                                                                LMRequestProcessors{backup});
//
// The output is the invoker's, unchanged; everything after the prompt (input processing,
// the tool loop, retries, tracing, streaming) happens inside the invoker.
//
// Processors live in `std::shared_ptr`. Operations that return a variant of a processor
// (`with_trace_component_name`, the per-attempt copies of a cascade's fallbacks) make a
// shallow copy of the same class: it shares the prompt builder, the invoker, the logger and
// a cascade's fallback list with its source, while assigning a member of the copy leaves
// the source alone.
//
// Build `ProcessOptions` into a named variable before `co_await`: g++ 12 destroys an
// aggregate temporary made inside a `co_await` expression twice.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::request_processor {

using Json = nlohmann::ordered_json;
using lm_invoker::BaseLMInvoker;
using prompt_builder::PromptBuilder;

// A primary invoker and the invokers to try after it, in order. Unpacks by position:
//   auto [primary, fallbacks] = processor->to_lm_invoker_cascade();
struct LMInvokerCascade {
  const std::shared_ptr<BaseLMInvoker> lm_invoker;
  const std::vector<std::shared_ptr<BaseLMInvoker>> fallback_lms;  // empty when there is no cascade
};

// The arguments of one `process` call.
struct ProcessOptions {
  std::optional<std::vector<schema::Message>> history;             // given to the prompt builder
  std::optional<std::vector<schema::MessageContent>> extra_contents;  // appended to the user message
  std::optional<Json> hyperparameters;                              // none: the invoker's defaults
  std::shared_ptr<vorn_core::EventEmitter> event_emitter;           // given: the invoker streams to it
  bool auto_execute_tools = true;  // false: one model call, whatever `max_lm_calls` says
  int max_lm_calls = 5;            // model calls allowed when tools run automatically
  std::optional<Json> trace_attributes;  // extra span attributes of this invocation
  std::optional<Json> trace_config;      // content-capture settings by domain, passed on unchanged
  Json kwargs = Json::object();          // the prompt values, by template key
};

class LMRequestProcessor;
using LMRequestProcessors = std::vector<std::shared_ptr<LMRequestProcessor>>;

class LMRequestProcessor {
 public:
  // Neither part is checked here, except that the invoker must be present (its tools are
  // read at once). A processor without a prompt builder fails when it is used.
  LMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker);
  virtual ~LMRequestProcessor() = default;
  LMRequestProcessor& operator=(const LMRequestProcessor&) = delete;

  // Replace the invoker's tools (rebuilding its request configuration), then the tool map,
  // built from `tools` itself: one entry per callable tool name, a later tool winning.
  void set_tools(std::vector<schema::LMTool> tools);
  void clear_tools();
  // Passed to the invoker, which checks the schema before it changes anything.
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // A shallow copy of this processor whose invocations report `component_name` on their
  // traces; this processor keeps its own name (or none).
  std::shared_ptr<LMRequestProcessor> with_trace_component_name(std::string component_name) const;

  // Formats the prompt, awaits the invoker, logs the output and returns it unchanged.
  // Nothing is caught: a prompt error ends the call before any model call.
  virtual boost::asio::awaitable<schema::LMOutput> process(ProcessOptions options);
  // The same with prompt values only.
  boost::asio::awaitable<schema::LMOutput> process(Json kwargs);

  // The trace attributes carrying the bound component name (a new map; the caller's is
  // never written), or the given ones unchanged when no name is bound.
  std::optional<Json> _add_trace_component_name(std::optional<Json> trace_attributes) const;

  // The processor as invokers that carry its prompt builder: a copy of `lm_invoker` with
  // the builder in the copy's own prompt namespace, and no fallbacks. The processor's own
  // invoker and its prompt namespace are left as they are. A processor without a prompt
  // builder gets the prompt namespace's RizurodezValueError.
  virtual LMInvokerCascade to_lm_invoker_cascade() const;
  // The invoker copy alone (see `to_lm_invoker_cascade`).
  std::shared_ptr<BaseLMInvoker> _to_lm_invoker() const;

  // ---- members (shared with shallow copies, see above) ----
  std::shared_ptr<PromptBuilder> prompt_builder;
  std::shared_ptr<BaseLMInvoker> lm_invoker;
  nlohmann::ordered_map<std::string, vorn_core::Tool> tool_dict;  // the invoker's tools by name
  std::shared_ptr<vorn_core::Logger> _logger;                    // named after the processor's class
  std::optional<std::string> _trace_component_name;              // none, or empty: no name

 protected:
  // Subclasses log under their own class name.
  LMRequestProcessor(std::string_view class_name, std::shared_ptr<PromptBuilder> prompt_builder,
                     std::shared_ptr<BaseLMInvoker> lm_invoker);
  LMRequestProcessor(const LMRequestProcessor&) = default;

  // A shallow copy of the processor's own class. A subclass overrides it (with its own
  // protected copy constructor), or its copies would be plain processors.
  virtual std::shared_ptr<LMRequestProcessor> _copy() const;
  bool has_trace_component_name() const { return _trace_component_name && !_trace_component_name->empty(); }

  friend class FallbackLMRequestProcessor;
};

// Tries its own prompt builder and invoker first, then each fallback processor in order,
// while attempts fail with an invoker error (`BaseInvokerError`) or a time-out. Any other
// error (a prompt error, a value error of the invoker, a cancellation) ends the call at
// once. When every attempt failed, the last attempt's error is raised again.
class FallbackLMRequestProcessor : public LMRequestProcessor {
 public:
  // The fallback list is copied into a list of the cascade's own.
  FallbackLMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker,
                             LMRequestProcessors fallback_lmrp = {});
  // The cascade shares a non-empty list with the caller: processors appended to it later
  // are tried on later calls. A null or empty list gives the cascade a new list of its own.
  FallbackLMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker,
                             std::shared_ptr<LMRequestProcessors> fallback_lmrp);

  using LMRequestProcessor::process;
  boost::asio::awaitable<schema::LMOutput> process(ProcessOptions options) override;

  // The primary invoker copy, then one invoker copy per fallback processor in list order,
  // each carrying that processor's own prompt builder; a fallback that is itself a cascade
  // gives its primary's only.
  LMInvokerCascade to_lm_invoker_cascade() const override;

  std::shared_ptr<LMRequestProcessors> _fallback_lmrp;  // never null

 protected:
  FallbackLMRequestProcessor(const FallbackLMRequestProcessor&) = default;
  std::shared_ptr<LMRequestProcessor> _copy() const override;
};

}  // namespace vorn_rizurodez::request_processor
