// The span of one model call ("chat <model>", kind client) around the retry loop, and one
// attempt of the call, which times the first streamed chunk.
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

#include <functional>

#include "otel/trace.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/observability/invocation_span.hpp"
#include "vorn_rizurodez/observability/lm_stream_trace.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/otel.hpp"

namespace vorn_rizurodez::lm_invoker {

using observability::SpanAttribute;
using schema::LMOutput;
using schema::Message;

std::string BaseLMInvoker::_get_otel_provider_name() const {
  // The provider's name as the otel schema spells it, used for the span's provider attribute.
  return std::string(schema::otel_provider_name(model_id_.provider));
}

std::shared_ptr<otel::Span> BaseLMInvoker::_build_invoke_span(bool stream, const otel::Attributes& trace_attributes) const {
  std::string provider_name = _get_otel_provider_name();
  std::string name = model_name();
  otel::SpanStartOptions start;
  start.kind = otel::SpanKind::client;
  start.attributes = trace_attributes;  // a copy: the invocation's own map stays as it is
  // These standard attributes are set after the copy, so they win over any caller attribute with
  // the same name.
  start.attributes.set(SpanAttribute::OPERATION_NAME, std::string("chat"));
  start.attributes.set(SpanAttribute::PROVIDER_NAME, std::move(provider_name));
  start.attributes.set(SpanAttribute::REQUEST_STREAM, otel::to_attribute_value(stream));
  // The model attribute is set only for a non-empty name, and the span is then named plain "chat".
  if (!name.empty()) start.attributes.set(SpanAttribute::REQUEST_MODEL, name);
  return observability::get_tracer()->start_span(name.empty() ? "chat" : "chat " + name, std::move(start));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_with_span(const std::vector<Message>& messages,
                                                                  const Json& config,
                                                                  std::shared_ptr<vorn_core::EventEmitter> emitter,
                                                                  const observability::LMTraceContext& trace_context,
                                                                  InvocationScope* scope) {
  // Streaming is decided by the emitter alone; only a streamed call gets first-chunk timing state
  // on its span.
  const bool stream = emitter != nullptr;
  std::shared_ptr<otel::Span> span = _build_invoke_span(stream, trace_context.trace_attributes());
  // Ends the span however the call leaves, a cancellation included.
  struct SpanEnd {
    otel::Span& span;
    ~SpanEnd() { span.end(); }
  } span_end{*span};

  std::optional<observability::LMStreamTraceState> stream_trace;
  if (stream) stream_trace.emplace(span);

  // The content setters run only on a recording span, so an unsampled call does no content work.
  if (span->is_recording()) {
    span_setter_->set_system_instructions(*span, trace_context, messages);
    span_setter_->set_tool_definitions(*span, trace_context, tools_, native_tools_);
    span_setter_->set_input_content(*span, trace_context, messages);
  }
  // Only a failure of the retried call is the call's error type.
  std::exception_ptr failure;
  LMOutput output;
  try {
    // One timing state is shared by all retry attempts; each attempt restarts its request timing.
    observability::LMStreamTraceState* timing = stream_trace ? &*stream_trace : nullptr;
    // Named before the co_await: g++ 12 destroys a closure built inside a co_await
    // expression twice, which would release the emitter once too often.
    auto attempt = [this, &messages, &config, emitter, timing, scope] {
      return _invoke_single(messages, config, emitter, timing, scope);
    };
    // retry calls attempt again on each try, as retry_config_ allows. Each try prepares and
    // formats the messages afresh.
    output = co_await vorn_core::retry(attempt, retry_config_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // On failure the span gets the error type, an exception event and error status, and then the
    // original exception is rethrown unchanged.
    std::string error_type = observability::error_type_of(failure);
    span->set_attribute(SpanAttribute::ERROR_TYPE, error_type);
    span->record_exception(error_type, vorn_core::message_of(failure));
    span->set_status(otel::StatusCode::error, vorn_core::message_of(failure));
    std::rethrow_exception(failure);
  }
  if (span->is_recording()) {
    // Output, usage and response metadata are recorded only after a successful call.
    span_setter_->set_output_content(*span, trace_context, output);
    span_setter_->set_usage(*span, output);
    span_setter_->set_response_metadata(*span, output);
  }
  co_return output;
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_single(const std::vector<Message>& messages, const Json& config,
                                                               std::shared_ptr<vorn_core::EventEmitter> emitter,
                                                               observability::LMStreamTraceState* stream_trace,
                                                               InvocationScope* scope) {
  // The scope may rework the messages for each attempt. A null scope is passed on to
  // _prepare_messages as it is.
  std::vector<Message> prepared = co_await _prepare_messages(messages, scope);
  Json formatted = _format_messages(prepared);
  bool stream = emitter != nullptr;
  std::function<void()> first_chunk;
  // The first-chunk callback exists only with timing state; otherwise the chain gets an empty
  // function.
  if (stream_trace) first_chunk = [stream_trace] { stream_trace->record_first_chunk(); };
  // A fresh chain per attempt: transformer state never outlives a failed attempt.
  auto chain = output_transformer::OutputTransformerChain::from_configs(output_transformers_, emitter,
                                                                         std::move(first_chunk));
  // The request timing starts only after preparation and formatting, so their time is not counted
  // towards the first chunk.
  if (stream_trace) stream_trace->start_request();
  // The chain is handed to _invoke only when streaming, but its transform runs on the finished
  // output in both cases.
  LMOutput raw = co_await _invoke(std::move(formatted), config, stream ? &chain : nullptr, stream);
  co_return chain.transform(std::move(raw));
}

}  // namespace vorn_rizurodez::lm_invoker
