/*
 * Implements the request processor and its fallback cascade. A processor keeps a name map of its
 * invoker's callable tools, adds a bound component name to trace attributes, formats the prompt
 * and awaits the invoker. The cascade fixes an attempt list (a null entry for itself, then each
 * fallback), runs attempts until one returns, catches only invoker errors and time-outs, and
 * rethrows the last. `_copy` makes shallow copies of the concrete class, used for named variants
 * and for the per-attempt runs of fallbacks.
 */
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"

#include <exception>
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"

namespace vorn_rizurodez::request_processor {

namespace {

using exceptions::RizurodezValueError;

// A tool whose name repeats overwrites the earlier entry but keeps its place: tools "a", "b", "a"
// give two entries, "a" first and holding the third tool.
nlohmann::ordered_map<std::string, vorn_core::Tool> tool_map_of(const std::vector<vorn_core::Tool>& tools) {
  nlohmann::ordered_map<std::string, vorn_core::Tool> map;
  for (const auto& tool : tools) map[tool.name] = tool;
  return map;
}

nlohmann::ordered_map<std::string, vorn_core::Tool> tool_map_of(const std::vector<schema::LMTool>& tools) {
  nlohmann::ordered_map<std::string, vorn_core::Tool> map;
  for (const auto& tool : tools) {
    // Native tools and their short forms run on the provider's side: the map holds only
    // the tools this side can call.
    if (const auto* callable = std::get_if<vorn_core::Tool>(&tool)) map[callable->name] = *callable;
  }
  return map;
}

// `max_calls` arrives already resolved from `auto_execute_tools`, and the trace attributes already
// carry any component name.
lm_invoker::InvokeOptions invoke_options_of(const ProcessOptions& options, int max_calls,
                                            std::optional<Json> trace_attributes) {
  lm_invoker::InvokeOptions invoke;
  invoke.hyperparameters = options.hyperparameters;
  invoke.event_emitter = options.event_emitter;
  invoke.max_calls = max_calls;
  invoke.trace_attributes = std::move(trace_attributes);
  invoke.trace_config = options.trace_config;
  return invoke;
}

}  // namespace

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder,
                                       std::shared_ptr<BaseLMInvoker> lm_invoker)
    : LMRequestProcessor("LMRequestProcessor", std::move(prompt_builder), std::move(lm_invoker)) {}

LMRequestProcessor::LMRequestProcessor(std::string_view class_name, std::shared_ptr<PromptBuilder> prompt_builder,
                                       std::shared_ptr<BaseLMInvoker> lm_invoker)
    : prompt_builder(std::move(prompt_builder)), lm_invoker(std::move(lm_invoker)) {
  // Checked first because the tool map below reads the invoker's tools.
  if (!this->lm_invoker) {
    throw RizurodezValueError("The LM invoker is missing. Provide an LM invoker and retry.");
  }
  tool_dict = tool_map_of(this->lm_invoker->tools());
  _logger = vorn_core::LoggerManager().get_logger(class_name);
}

void LMRequestProcessor::set_tools(std::vector<schema::LMTool> tools) {
  // The map is built first and assigned only after the invoker accepts the tools, so an invoker
  // that throws leaves the old map in place.
  auto new_tool_dict = tool_map_of(tools);
  lm_invoker->set_tools(std::move(tools));
  tool_dict = std::move(new_tool_dict);
}

void LMRequestProcessor::clear_tools() {
  lm_invoker->clear_tools();
  tool_dict.clear();
}

void LMRequestProcessor::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  lm_invoker->set_response_schema(std::move(response_schema));
}

void LMRequestProcessor::clear_response_schema() { lm_invoker->clear_response_schema(); }

std::shared_ptr<LMRequestProcessor> LMRequestProcessor::with_trace_component_name(std::string component_name) const {
  // `_copy` is virtual, so copying a cascade yields a cascade sharing the same fallback list.
  auto copy = _copy();
  copy->_trace_component_name = std::move(component_name);
  return copy;
}

std::shared_ptr<LMRequestProcessor> LMRequestProcessor::_copy() const {
  // Plain `new`, since the copy constructor is protected and `std::make_shared` cannot reach it.
  return std::shared_ptr<LMRequestProcessor>(new LMRequestProcessor(*this));
}

std::optional<Json> LMRequestProcessor::_add_trace_component_name(std::optional<Json> trace_attributes) const {
  if (!has_trace_component_name()) return trace_attributes;
  // A non-empty object is reused; null, a non-object or an empty object gives a fresh object, so
  // attributes [1, 2] end up as the component-name entry alone.
  Json attributes = trace_attributes && trace_attributes->is_object() && !trace_attributes->empty()
                        ? std::move(*trace_attributes)
                        : Json::object();
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] = *_trace_component_name;
  return attributes;
}

std::shared_ptr<BaseLMInvoker> LMRequestProcessor::_to_lm_invoker() const {
  std::shared_ptr<BaseLMInvoker> copy = lm_invoker->_shallow_copy();
  copy->prompt().build(prompt_builder);
  return copy;
}

LMInvokerCascade LMRequestProcessor::to_lm_invoker_cascade() const { return LMInvokerCascade{_to_lm_invoker(), {}}; }

boost::asio::awaitable<schema::LMOutput> LMRequestProcessor::process(Json kwargs) {
  ProcessOptions options;
  options.kwargs = std::move(kwargs);
  co_return co_await process(std::move(options));
}

boost::asio::awaitable<schema::LMOutput> LMRequestProcessor::process(ProcessOptions options) {
  auto trace_attributes = _add_trace_component_name(std::move(options.trace_attributes));
  // With tools off only one call is allowed: `auto_execute_tools` false and `max_lm_calls` 5 give
  // 1.
  const int max_calls = options.auto_execute_tools ? options.max_lm_calls : 1;
  if (!prompt_builder) {
    throw RizurodezValueError("The request processor has no prompt builder. Provide a prompt builder and retry.");
  }
  auto messages = prompt_builder->format(options.history, options.extra_contents.value_or(std::vector<schema::MessageContent>{}),
                                         options.kwargs);
  auto invoke = invoke_options_of(options, max_calls, std::move(trace_attributes));
  // Keep the invoker alive for the whole call, whatever happens to this processor meanwhile.
  auto invoker = lm_invoker;
  schema::LMOutput output = co_await invoker->invoke(std::move(messages), std::move(invoke));
  _logger->info("LM invocation result:\n" + output.to_string());
  co_return output;
}

FallbackLMRequestProcessor::FallbackLMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder,
                                                       std::shared_ptr<BaseLMInvoker> lm_invoker,
                                                       LMRequestProcessors fallback_lmrp)
    : LMRequestProcessor("FallbackLMRequestProcessor", std::move(prompt_builder), std::move(lm_invoker)),
      _fallback_lmrp(std::make_shared<LMRequestProcessors>(std::move(fallback_lmrp))) {}

FallbackLMRequestProcessor::FallbackLMRequestProcessor(std::shared_ptr<PromptBuilder> prompt_builder,
                                                       std::shared_ptr<BaseLMInvoker> lm_invoker,
                                                       std::shared_ptr<LMRequestProcessors> fallback_lmrp)
    : LMRequestProcessor("FallbackLMRequestProcessor", std::move(prompt_builder), std::move(lm_invoker)),
      _fallback_lmrp(fallback_lmrp && !fallback_lmrp->empty() ? std::move(fallback_lmrp)
                                                              : std::make_shared<LMRequestProcessors>()) {}

std::shared_ptr<LMRequestProcessor> FallbackLMRequestProcessor::_copy() const {
  return std::shared_ptr<LMRequestProcessor>(new FallbackLMRequestProcessor(*this));
}

boost::asio::awaitable<schema::LMOutput> FallbackLMRequestProcessor::process(ProcessOptions options) {
  // Added once here so fallback copies, whose names are cleared, still carry the cascade's name;
  // the primary attempt then sets the same key to the same value.
  if (has_trace_component_name()) options.trace_attributes = _add_trace_component_name(std::move(options.trace_attributes));

  // The order of attempts is fixed before the first one: this processor, then its
  // fallbacks as the list holds them now.
  LMRequestProcessors attempts;
  attempts.reserve(_fallback_lmrp->size() + 1);
  // A null entry stands for this processor itself.
  attempts.push_back(nullptr);
  for (const auto& fallback : *_fallback_lmrp) attempts.push_back(fallback);

  std::exception_ptr last_error;
  // Each attempt receives its own copy of `options`, since `process` takes them by value.
  for (const auto& fallback : attempts) {
    const LMRequestProcessor& attempted = fallback ? *fallback : *this;
    try {
      // The base `process` is named explicitly so the primary attempt does not re-enter this
      // override.
      if (!fallback) co_return co_await LMRequestProcessor::process(options);
      // A fallback runs as a copy without a name of its own: it reports the cascade's
      // name, already in the trace attributes, or none.
      auto copy = fallback->_copy();
      copy->_trace_component_name.reset();
      co_return co_await copy->process(options);
    } catch (const exceptions::BaseInvokerError&) {
      last_error = std::current_exception();
    } catch (const vorn_core::TimeoutErrorKind&) {
      last_error = std::current_exception();
    }
    // Logged after every failed attempt, the last included, with the failed processor's model id
    // and the error's class name.
    _logger->warning("Processor " + pystyle::repr(attempted.lm_invoker->parsed_model_id().to_log_string()) + " failed with " +
                     std::string(vorn_core::class_name_of(last_error)) + ". Falling back to next processor.");
  }
  // Every attempt either returns or sets `last_error`, and the list holds at least the primary, so
  // this is the last attempt's error.
  std::rethrow_exception(last_error);
}

LMInvokerCascade FallbackLMRequestProcessor::to_lm_invoker_cascade() const {
  std::shared_ptr<BaseLMInvoker> primary = _to_lm_invoker();
  std::vector<std::shared_ptr<BaseLMInvoker>> fallbacks;
  fallbacks.reserve(_fallback_lmrp->size());
  // `_to_lm_invoker` is not virtual, so a fallback that is itself a cascade contributes only its
  // own primary copy.
  for (const auto& fallback : *_fallback_lmrp) fallbacks.push_back(fallback->_to_lm_invoker());
  return LMInvokerCascade{std::move(primary), std::move(fallbacks)};
}

}  // namespace vorn_rizurodez::request_processor
