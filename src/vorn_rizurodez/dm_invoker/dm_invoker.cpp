/*
 * Runs the shared decision-call pipeline that provider invokers inherit. The constructor settles
 * default hyperparameters, client and retry configuration and the provider's error extractor, and
 * `initialize` runs the virtual `_build_config` once afterwards. A call goes `invoke` →
 * `_invoke_call`, which checks the questions and trace attributes and builds the DMInput through
 * `_prepare_dm_input` (merge plus recursive attachment checks). It then opens one client span and
 * runs the provider's `_invoke` under `vorn_core::retry`. Failures are recorded on the span and
 * rethrown; successes get a duration and response attributes, while `_process_output` turns any
 * parse failure of the processing hooks into InvokerRuntimeError.
 */
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

#include <stdexcept>

#include "otel/trace.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/invocation_span.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/otel.hpp"

namespace vorn_rizurodez::dm_invoker {

using exceptions::InvokerRuntimeError;
using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;
using observability::SpanAttribute;
using schema::Attachment;
using schema::DMContent;
using schema::DMInput;
using schema::DMOutput;
using schema::DMQuestions;
using schema::DMValue;

namespace dm_invoker_detail {

// Used both as the span's OPERATION_NAME value and as the prefix of the span name.
constexpr std::string_view kDecisionsOperation = "decisions";

// Compares each enum's text form with the given text, so the caller must pass the major MIME part
// (e.g. "image" from "image/png") or the document type's text; an empty set always gives false.
bool type_in(const std::set<schema::AttachmentType>& types, std::string_view attachment_type) {
  for (auto type : types) {
    if (to_string(type) == attachment_type) return true;
  }
  return false;
}

// `std::visit` writes whichever scalar alternative each value holds, so the JSON keeps its type (a
// boolean stays a boolean, a number a number).
Json to_json_attributes(const utils::TraceAttributes& attributes) {
  Json out = Json::object();
  for (const auto& [key, value] : attributes) {
    std::visit([&out, &key](const auto& scalar) { out[key] = scalar; }, value);
  }
  return out;
}

}  // namespace dm_invoker_detail

// ---------------------------------------------------------------------------------------
// Construction

BaseDMInvoker::BaseDMInvoker(schema::ModelId model_id, DMInvokerTraits traits, Options options)
    : model_id_(std::move(model_id)), traits_(std::move(traits)), clock_(&vorn_core::system_monotonic_clock()) {
  // Logged on every construction, not once per process.
  _logger().info(
      "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
      "Please exercise caution when using it in production environments.");
  // A caller-supplied default replaces the traits default whole, and an empty object stays empty;
  // nothing is merged.
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters)
                                                   : traits_.default_config;
  vorn_core::RetryConfig retry_config = utils::build_invoker_retry_config(options.retry_config);
  client_config_ = schema::build_client_config(options.client_config);
  // Warns only when the caller passed a `client_config` explicitly; `client_config_` is built
  // either way.
  if (options.client_config && !traits_.supports_client_config) {
    _logger().warning("client_config lifecycle settings are not applied by " + pystyle::repr(traits_.class_name) +
                      " because it does not use PersistentClientMixin.");
  }
  // The translator is bound to this provider and class name; `retry_config_` is what every call
  // hands to `vorn_core::retry`.
  retry_config_ = exceptions::with_invoker_translator(
      std::move(retry_config), exceptions::InvokerErrorTranslator(model_id_.provider, traits_.class_name));
  // The registry entry for the provider is called to make this invoker's own extractor.
  error_extractor_ = (*exceptions::error_extractor::get_error_extractor(model_id_.provider))();
}

BaseDMInvoker::~BaseDMInvoker() = default;

// Idempotent, so a second call cannot reset a filled builtin config. It runs after `make_shared`
// in `create`, where virtual dispatch reaches the derived `_build_config`, which it could not from
// the constructor.
void BaseDMInvoker::initialize() {
  if (initialized_) return;
  _build_config();
  initialized_ = true;
}

// Overrides fill the object through `mutable_builtin_config()`.
void BaseDMInvoker::_build_config() { builtin_config_ = Json::object(); }

std::string BaseDMInvoker::model_id() const { return model_id_.to_string(); }
std::string BaseDMInvoker::model_provider() const { return std::string(to_string(model_id_.provider)); }
std::string BaseDMInvoker::model_name() const { return model_id_.name.value_or(""); }

// `logger_` is mutable so const methods can create it lazily, named after `traits_.class_name`.
const vorn_core::Logger& BaseDMInvoker::_logger() const {
  if (!logger_) logger_ = vorn_core::LoggerManager().get_logger(traits_.class_name);
  return *logger_;
}

boost::asio::awaitable<void> BaseDMInvoker::release_resources() { co_return; }

// ---------------------------------------------------------------------------------------
// The call

boost::asio::awaitable<DMOutput> BaseDMInvoker::invoke(DMContent state, DMQuestions questions) {
  DMInvokeOptions options;
  // `lock()` gives null when no shared_ptr owns the invoker; otherwise the coroutine frame holds a
  // strong reference across every suspension.
  return _invoke_call(weak_from_this().lock(), std::move(state), std::move(questions), std::move(options));
}

boost::asio::awaitable<DMOutput> BaseDMInvoker::invoke(DMContent state, DMQuestions questions, DMInvokeOptions options) {
  return _invoke_call(weak_from_this().lock(), std::move(state), std::move(questions), std::move(options));
}

// Arguments are taken by value so they live in the coroutine frame across the `co_await`.
boost::asio::awaitable<DMOutput> BaseDMInvoker::_invoke_call([[maybe_unused]] std::shared_ptr<BaseDMInvoker> keep_alive,
                                                             DMContent state, DMQuestions questions,
                                                             DMInvokeOptions options) {
  // Checked before any logging, span or retry, so an empty question map never opens a span.
  if (questions.empty()) {
    throw RizurodezValueError(
        "`questions` must contain at least one question. Provide at least one question and retry.");
  }
  // Done once per call, not per attempt; the same validated attributes go into the DMInput and
  // onto the span.
  const utils::TraceAttributes trace_attributes = utils::validate_trace_attributes(options.trace_attributes, _logger());
  // Attachment errors are thrown here, before the span starts and outside the retry, so they are
  // neither recorded on a span nor retried.
  const DMInput dm_input = _prepare_dm_input(std::move(state), std::move(questions), options.hyperparameters,
                                             trace_attributes);
  _logger().info("Invoking " + pystyle::repr(model_id_.to_log_string()));

  // Elapsed time on the monotonic clock: a wall clock set back or forward mid-call does
  // not distort the duration.
  const auto start = clock_->now();
  std::shared_ptr<otel::Span> span = _build_invoke_span(trace_attributes);
  // Ends the span however the call leaves, a cancellation included.
  struct SpanEnd {
    // The span's shared_ptr is declared earlier, so it is destroyed after this guard and the
    // reference stays valid in `~SpanEnd`.
    otel::Span& span;
    ~SpanEnd() { span.end(); }
  } span_end{*span};

  // Captured so the span recording and the rethrow happen after the try block; it holds whatever
  // `vorn_core::retry` lets propagate.
  std::exception_ptr failure;
  std::optional<DMOutput> output;
  try {
    // Named before the co_await (g++ 12 destroys a closure built inside the expression twice).
    auto attempt = [this, &dm_input] { return _invoke(dm_input); };
    // Each attempt calls `_invoke` anew with the same prepared input, so all attempts share one
    // span and one start time.
    output.emplace(co_await vorn_core::retry(attempt, retry_config_));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Error type attribute, exception event and error status are set in that order, then the
    // original exception is rethrown unchanged.
    const std::string error_type = observability::error_type_of(failure);
    span->set_attribute(SpanAttribute::ERROR_TYPE, error_type);
    span->record_exception(error_type, vorn_core::message_of(failure));
    span->set_status(otel::StatusCode::error, vorn_core::message_of(failure));
    std::rethrow_exception(failure);
  }
  // A provider may set the duration itself; otherwise it is the seconds since `start`, covering
  // every retry attempt. For example, start at 10.0 s and now at 12.5 s gives 2.5.
  if (!output->duration) output->duration = std::chrono::duration<double>(clock_->now() - start).count();
  // Response attributes are set only on success, before the guard ends the span.
  _set_response_span_attributes(*span, *output);
  co_return std::move(*output);
}

boost::asio::awaitable<DMOutput> BaseDMInvoker::_invoke(const DMInput&) {
  throw RizurodezNotImplementedError();
  co_return DMOutput({});  // never reached; makes this body a coroutine
}

// Overridable; the base maps the provider enum through `schema::otel_provider_name`.
std::string BaseDMInvoker::_get_otel_provider_name() const {
  return std::string(schema::otel_provider_name(model_id_.provider));
}

// ---------------------------------------------------------------------------------------
// Input preparation and checks

DMInput BaseDMInvoker::_prepare_dm_input(DMContent state, DMQuestions questions,
                                         const std::optional<Json>& hyperparameters,
                                         const utils::TraceAttributes& trace_attributes) const {
  // Given hyperparameters replace `default_config_` entirely; an empty object yields just the
  // builtin config.
  const Json& user_config = hyperparameters ? *hyperparameters : default_config_;
  // Lists, in user-config order, the repr of each user key that also appears in the builtin
  // config. For example, builtin keys seed and temperature both given yield "'seed',
  // 'temperature'".
  std::string overlap;
  // A non-object user config (null, array, scalar) is ignored entirely: no warning and no merge.
  if (user_config.is_object()) {
    for (const auto& [key, value] : user_config.items()) {
      if (!builtin_config_.contains(key)) continue;
      if (!overlap.empty()) overlap += ", ";
      overlap += pystyle::repr(key);
    }
  }
  if (!overlap.empty()) {
    _logger().warning("The following config keys will overwrite the builtin config: {" + overlap +
                      "}. Please note that this may alter the behavior defined during init time.");
  }
  Json merged = builtin_config_;
  if (user_config.is_object()) {
    // A shallow merge: a user value replaces the builtin value at the top level, and nested
    // objects are not combined.
    for (const auto& [key, value] : user_config.items()) merged[key] = value;
  }
  DMInput dm_input({.state = std::move(state),
                    .questions = std::move(questions),
                    .hyperparameters = std::move(merged),
                    .trace_attributes = dm_invoker_detail::to_json_attributes(trace_attributes)});
  // The state is checked as state content, then each question's instructions and criteria as
  // question content; the first unsupported attachment throws and stops the walk.
  _validate_content(dm_input.state);
  for (const auto& [name, question] : dm_input.questions) {
    _validate_content(question.instructions, true);
    if (!question.criteria) continue;
    // Criteria are either a mapping whose absent descriptions are skipped, or a sequence whose
    // every entry is checked.
    if (const auto* mapping = std::get_if<schema::DMCriteriaMapping>(&*question.criteria)) {
      for (const auto& [key, description] : *mapping) {
        if (description) _validate_content(*description, true);
      }
    } else {
      for (const auto& entry : std::get<schema::DMCriteriaSequence>(*question.criteria)) _validate_content(entry, true);
    }
  }
  return dm_input;
}

// Works on the resolved value; texts and other scalars pass, and so does a null attachment
// pointer.
void BaseDMInvoker::_validate_content(const DMValue& given, bool is_question) const {
  const DMValue& content = given.resolved();
  if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content.value)) {
    if (*attachment) _validate_attachment(**attachment, is_question);
  } else if (const auto* mapping = std::get_if<DMValue::Mapping>(&content.value)) {
    for (const auto& [key, value] : *mapping) _validate_content(value, is_question);
  } else if (const auto* sequence = std::get_if<DMValue::Sequence>(&content.value)) {
    for (const auto& item : *sequence) _validate_content(item, is_question);
  }
}

// Checks in this order: uploaded attachments are rejected, the MIME type needs a '/', document
// types are relabelled, URL attachments are matched against the URL sets and others against the
// inline sets.
void BaseDMInvoker::_validate_attachment(const Attachment& content, bool is_question) const {
  const std::string& class_name = traits_.class_name;
  const std::string location = is_question ? "question content" : "state content";
  const auto& inline_types = is_question ? traits_.supported_question_attachments : traits_.supported_state_attachments;
  const auto& url_types =
      is_question ? traits_.supported_question_url_attachments : traits_.supported_state_url_attachments;

  // Rejected whatever the trait sets contain.
  if (dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    throw RizurodezValueError("The " + pystyle::repr(class_name) + " does not support uploaded attachments in " +
                              location + ". Remove the uploaded attachments or use an invoker that supports them.");
  }
  // Only the presence of '/' is checked, so "image/" passes with type "image" and "image" fails.
  const std::size_t slash = content.mime_type.find('/');
  if (slash == std::string::npos) {
    // What splitting the type into its two parts reports.
    auto parse_error = std::make_exception_ptr(std::invalid_argument("not enough values to unpack (expected 2, got 1)"));
    // The parse error is attached as the cause of the value error.
    throw vorn_core::with_cause(
        RizurodezValueError("Attachment MIME type must have a valid type/subtype: " + pystyle::repr(content.mime_type) +
                                ". Provide a valid MIME type such as 'image/png' and retry.",
                            nullptr, parse_error),
        parse_error);
  }
  std::string attachment_type = content.mime_type.substr(0, slash);
  // When `is_document_mime_type` accepts the full type, the major part is replaced by DOCUMENT's
  // text, so document checks do not depend on it.
  if (is_document_mime_type(content.mime_type)) attachment_type = to_string(schema::AttachmentType::DOCUMENT);

  // URL attachments are checked only against the URL set; an empty URL set rejects every one with
  // this message.
  if (dynamic_cast<const schema::URLAttachment*>(&content)) {
    if (dm_invoker_detail::type_in(url_types, attachment_type)) return;
    throw RizurodezValueError("Unsupported URL attachment type in " + location + ": " + attachment_type +
                              ". Supported types: " + utils::attachment_types_text(url_types) +
                              ". Use a supported URL attachment type and retry.");
  }
  // An empty inline set gets a message naming the attachment itself; a non-empty set without the
  // type gets the list of supported types.
  if (inline_types.empty()) {
    throw RizurodezValueError("The " + pystyle::repr(class_name) + " does not support attachments in " + location +
                              ": " + content.to_string() +
                              ". Remove the attachments or use an invoker that supports them.");
  }
  if (!dm_invoker_detail::type_in(inline_types, attachment_type)) {
    throw RizurodezValueError("Unsupported attachment type in " + location + ": " + attachment_type +
                              ". Supported types: " + utils::attachment_types_text(inline_types) +
                              ". Use a supported attachment type and retry.");
  }
}

// ---------------------------------------------------------------------------------------
// Format hooks

Json BaseDMInvoker::_format_state(const DMContent& state) const { return schema::dm_value_to_json(state); }

// The order follows iteration over `questions`, and ordered_json keeps that insertion order.
Json BaseDMInvoker::_format_questions(const DMQuestions& questions) const {
  Json out = Json::object();
  for (const auto& [name, question] : questions) out[name] = _format_question(name, question);
  return out;
}

Json BaseDMInvoker::_format_question(const std::string&, const schema::DMQuestion& question) const {
  return Json(question);
}

// ---------------------------------------------------------------------------------------
// Tracing and output assembly

std::shared_ptr<otel::Span> BaseDMInvoker::_build_invoke_span(const utils::TraceAttributes& trace_attributes) const {
  // An empty model name gives span name "decisions" and no REQUEST_MODEL attribute; name "m1"
  // gives "decisions m1".
  const std::string name = model_name();
  otel::SpanStartOptions start;
  start.kind = otel::SpanKind::client;
  start.attributes = observability::to_span_attributes(trace_attributes);
  // The three fixed attributes are set after the caller's attributes.
  start.attributes.set(SpanAttribute::OPERATION_NAME, std::string(dm_invoker_detail::kDecisionsOperation));
  start.attributes.set(SpanAttribute::PROVIDER_NAME, _get_otel_provider_name());
  if (!name.empty()) start.attributes.set(SpanAttribute::REQUEST_MODEL, name);
  return observability::get_tracer()->start_span(
      name.empty() ? std::string(dm_invoker_detail::kDecisionsOperation)
                   : std::string(dm_invoker_detail::kDecisionsOperation) + " " + name,
      std::move(start));
}

void BaseDMInvoker::_set_response_span_attributes(otel::Span& span, const DMOutput& output) const {
  // Metadata is read only when it is an object; a provider that is not a string or a BYOK flag
  // that is not a boolean is skipped silently.
  if (output.metadata.is_object()) {
    auto provider = output.metadata.find(Key::PROVIDER);
    if (provider != output.metadata.end() && provider->is_string()) {
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, provider->get<std::string>());
    }
    auto is_byok = output.metadata.find(Key::IS_BYOK);
    if (is_byok != output.metadata.end() && is_byok->is_boolean()) {
      span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
    }
  }
  // Token counts are set only when the output has usage.
  if (!output.token_usage) return;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, output.token_usage->input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, output.token_usage->output_tokens);
}

// The hooks run in the order answers, usage, metadata; an exception from any of them or from the
// DMOutput construction is wrapped with the original as its cause.
DMOutput BaseDMInvoker::_process_output(const Json& response) const {
  try {
    schema::DMAnswers answers = _process_answers(response);
    std::optional<schema::TokenUsage> usage = _process_usage(response);
    Json metadata = _process_metadata(response);
    return DMOutput({.answers = std::move(answers), .token_usage = std::move(usage), .metadata = std::move(metadata)});
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Cancellations are rethrown as they are, so they pass through unwrapped.
    if (vorn_core::is_cancellation(error)) throw;
    throw vorn_core::with_cause(
        InvokerRuntimeError({.message = "The decision model returned output that could not be parsed. Retry the request.",
                             .class_name = traits_.class_name,
                             .error = error}),
        error);
  }
}

schema::DMAnswers BaseDMInvoker::_process_answers(const Json&) const { throw RizurodezNotImplementedError(); }

// The base reports no token usage.
std::optional<schema::TokenUsage> BaseDMInvoker::_process_usage(const Json&) const { return std::nullopt; }

Json BaseDMInvoker::_process_metadata(const Json&) const { return Json::object(); }

}  // namespace vorn_rizurodez::dm_invoker
