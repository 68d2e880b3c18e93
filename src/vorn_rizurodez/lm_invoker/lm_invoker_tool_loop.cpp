// One invocation: its capture settings read once, the input processed once, then model
// calls and tool runs until no tool call is left or the call limit is reached, with the
// usage of all calls summed.
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/invocation_span.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using schema::LMOutput;
using schema::Message;
using schema::MessageContent;

namespace {

// Metadata keys on an output: a status of "invalid" marks the output's token usage as not to be
// trusted, with an optional reason.
constexpr std::string_view kUsageStatus = "vorn.usage.status";
constexpr std::string_view kUsageInvalidReason = "vorn.usage.invalid_reason";
constexpr std::string_view kUsageInvalid = "invalid";

}  // namespace

// ---------------------------------------------------------------------------------------
// Invocation

void combine_usage(const LMOutput& previous, LMOutput& next) {
  // Usage is summed only when both outputs carry it; otherwise next keeps its own. For example,
  // 100 then 50 gives 150.
  if (previous.token_usage && next.token_usage) next.token_usage = *next.token_usage + *previous.token_usage;
  const Json& marks = previous.metadata;
  // Once any call is marked invalid, each later combined output also drops its usage and carries
  // the mark, so the mark runs through to the final output.
  if (marks.is_object() && marks.value(std::string(kUsageStatus), Json()) == kUsageInvalid) {
    next.token_usage.reset();
    if (!next.metadata.is_object()) next.metadata = Json::object();
    if (!next.metadata.contains(kUsageStatus)) next.metadata[std::string(kUsageStatus)] = kUsageInvalid;
    auto reason = marks.find(kUsageInvalidReason);
    // The reason is copied only when it is non-null and not an empty string, and next has no
    // reason of its own.
    if (reason != marks.end() && !reason->is_null() && !(reason->is_string() && reason->get_ref<const std::string&>().empty()) &&
        !next.metadata.contains(kUsageInvalidReason)) {
      next.metadata[std::string(kUsageInvalidReason)] = *reason;
    }
  }
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages) {
  InvokeOptions options;
  // If the invoker is not owned by a shared_ptr, lock yields an empty pointer and nothing is kept
  // alive.
  return _invoke_call(weak_from_this().lock(), std::move(messages), std::move(options));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages, InvokeOptions options) {
  return _invoke_call(weak_from_this().lock(), std::move(messages), std::move(options));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_call([[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive,
                                                             schema::LMInput messages, InvokeOptions options) {
  // The check runs before any other work. With max_calls of 1 there is exactly one model call and
  // no tool runs; any tool calls stay in the output.
  if (options.max_calls < 1) {
    throw RizurodezValueError("`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  }
  // The capture settings of this invocation are read once, inside a scope opened from its
  // `trace_config` and closed again before anything is awaited: a scope held across a
  // suspension would leak into whatever else runs on this thread meanwhile.
  observability::LMTraceContentConfig capture = [&] {
    // A trace config counts as absent when it is missing, null or empty. The process-wide capture
    // settings are then used.
    const bool has_trace_config =
        options.trace_config && !options.trace_config->is_null() && !options.trace_config->empty();
    if (!has_trace_config) return observability::get_lm_trace_content_config();
    auto scope = vorn_core::capture_content(*options.trace_config);
    return observability::get_lm_trace_content_config();
  }();
  const observability::LMTraceContext trace_context(
      observability::to_span_attributes(utils::validate_trace_attributes(options.trace_attributes, _logger())), std::move(capture),
      _get_system_message(messages));

  std::shared_ptr<vorn_core::EventEmitter> emitter = options.event_emitter;
  // With a response schema or the image-generation native tool, the emitter is dropped, so every
  // model call of this invocation is made without streaming.
  if (response_schema_ || _has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) emitter.reset();

  // The message is built only for a logger that writes it.
  if (_logger().is_enabled_for(vorn_core::LogLevel::INFO)) _logger().info("Invoking " + pystyle::repr(model_id_.to_log_string()));
  auto start = std::chrono::steady_clock::now();
  // The input is processed only once. The loop then appends to runtime_messages, so each later
  // call sees the whole conversation so far.
  auto [runtime_messages, runtime_config] = _process_input(std::move(messages), options.hyperparameters);

  // The provider's state of this invocation is closed however the invocation ends.
  std::shared_ptr<InvocationScope> scope = co_await _open_invocation_scope();
  std::exception_ptr failure;
  LMOutput output;
  // C++ allows no co_await inside a catch handler, so the failure is stored and the scope is
  // closed after the try block before the failure is rethrown.
  try {
    if (scope) co_await scope->prepare(runtime_messages);
    output = co_await _invoke_with_span(runtime_messages, runtime_config, emitter, trace_context, scope.get());
    int calls = 1;
    // The calls counter counts model calls. With max_calls of 3: call, tools, call, tools, call,
    // then the loop stops even if tool calls remain.
    while (!output.tool_calls().empty() && calls < options.max_calls) {
      // Built from output.outputs before the tool calls are moved into the runs below.
      Message tool_call_message = _build_tool_call_message(output);
      std::vector<boost::asio::awaitable<Message>> runs;
      for (auto& tool_call : output.tool_calls()) runs.push_back(_invoke_tool(std::move(tool_call)));
      // The tools run concurrently. Their result messages follow the assistant's tool-call
      // message, one user message per result.
      auto results = co_await vorn_core::parallel_gather(std::move(runs));
      runtime_messages.push_back(std::move(tool_call_message));
      for (auto& result : results) runtime_messages.push_back(std::move(result));
      // The scope is prepared again on every round with the grown message list.
      if (scope) co_await scope->prepare(runtime_messages);
      LMOutput next = co_await _invoke_with_span(runtime_messages, runtime_config, emitter, trace_context, scope.get());
      combine_usage(output, next);
      output = std::move(next);
      ++calls;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (scope) co_await scope->close();
  if (failure) std::rethrow_exception(failure);
  // The duration spans the whole invocation: input processing, every call, the tool runs and the
  // scope close. A failed invocation gets none.
  output.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return output;
}

boost::asio::awaitable<Message> BaseLMInvoker::_invoke_tool(schema::ToolCall tool_call) const {
  // A linear search by name; with duplicate names, the first entry wins.
  auto found = std::find_if(tool_dict_.begin(), tool_dict_.end(),
                            [&](const auto& entry) { return entry.first == tool_call.name; });
  if (found == tool_dict_.end()) {
    throw RizurodezValueError("Tool " + pystyle::repr(tool_call.name) +
                              " not found in the tool dictionary. Add the tool to the tools list and retry.");
  }
  // Only the shape is checked here: the arguments must be a JSON object, and nothing is checked
  // against the tool's parameters.
  if (!tool_call.args.is_object()) {
    throw RizurodezTypeError("Tool arguments must be a mapping. Pass the tool call's arguments as a mapping and retry.");
  }
  // Copy the tool first: a tool set replaced while this one runs must not affect it.
  vorn_core::Tool tool = found->second;
  Json result = co_await tool.invoke(tool_call.args);
  // The tool's JSON result is turned into text with str_of and returned as a user message whose
  // ToolResult carries the call's id.
  co_return Message::user(schema::ToolResult{.id = tool_call.id, .output = pystyle::str_of(result)});
}

Message BaseLMInvoker::_build_tool_call_message(const LMOutput& lm_output) {
  // Only thinking, text and tool-call items are kept; any other item type is dropped. std::get
  // throws if an item's type string does not match what its variant holds.
  std::vector<MessageContent> contents;
  for (const auto& item : lm_output.outputs) {
    if (item.type == "thinking") {
      contents.emplace_back(std::get<schema::Thinking>(item.output));
    } else if (item.type == "text") {
      contents.emplace_back(std::get<std::string>(item.output));
    } else if (item.type == "tool_call") {
      contents.emplace_back(std::get<schema::ToolCall>(item.output));
    }
  }
  return Message::assistant(std::move(contents));
}

}  // namespace vorn_rizurodez::lm_invoker
