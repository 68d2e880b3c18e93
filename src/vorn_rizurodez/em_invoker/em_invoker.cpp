/*
 * Runs every embedding call through one fixed pipeline around a provider's `_invoke` hook. The
 * constructor turns the options into fixed state, including a retry configuration that carries the
 * invoker's error translator. Each call then picks and formats hyperparameters, validates the
 * contents, applies the content policy, flattens mixed-modality contents into a blueprint,
 * truncates texts and formats the result. `_invoke_with_span` runs the provider call under the
 * retry loop inside one client span, checks for one vector per formatted content and translates
 * failures. `_fuse_vectors` then rebuilds one vector per input content from the blueprint.
 */
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "otel/trace.hpp"
#include "pystyle/enumeration.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/otel.hpp"
#include "vorn_rizurodez/utils/invoker_settings.hpp"

namespace vorn_rizurodez::em_invoker {

using exceptions::BaseInvokerError;
using exceptions::ProviderInternalError;
using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;
using observability::SpanAttribute;
using schema::Attachment;
using schema::AttachmentPtr;

namespace em_invoker_detail {

// Lists the kinds in the set's sorted order, comma-separated, for the unsupported-type message; a
// text-only invoker's empty set shows as "None".
std::string join_attachment_types(const std::set<schema::AttachmentType>& types) {
  if (types.empty()) return "None";
  std::string out;
  for (auto type : types) {
    if (!out.empty()) out += ", ";
    out += to_string(type);
  }
  return out;
}

// Tells URL attachments from other attachments by their dynamic type, so that `_parse_content` can
// route them to their own parser.
bool is_url_attachment(const Attachment& attachment) {
  return dynamic_cast<const schema::URLAttachment*>(&attachment) != nullptr;
}

// The failures that leave a provider call as they are: invoker errors, time-outs,
// cancellation and not-implemented errors.
bool passes_untranslated(const std::exception_ptr& error) {
  // Cancellation is checked first so that it is never handed to the translator.
  if (vorn_core::is_cancellation(error)) return true;
  try {
    // Rethrown only to test the failure's type; anything outside the three caught kinds goes to
    // the translator.
    std::rethrow_exception(error);
  } catch (const BaseInvokerError&) {
    return true;
  } catch (const vorn_core::TimeoutError&) {
    return true;
  } catch (const vorn_core::NotImplementedErrorKind&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The translator's result for `error`, with `error` recorded as its cause.
std::exception_ptr translated(const exceptions::InvokerErrorTranslator& translator, const std::exception_ptr& error) {
  return vorn_core::with_cause_if_unset(translator(error), error);
}

std::string error_type_of(const std::exception_ptr& error) {
  // A cancellation is named "CancelledError" on the span, whatever its C++ class.
  if (vorn_core::is_cancellation(error)) return "CancelledError";
  return std::string(vorn_core::class_name_of(error));
}

// The defaults an invoker keeps: the given mapping, or an empty one of its own.
Json own_default_hyperparameters(std::optional<Json> given) {
  // Absent and JSON null both give an empty object; any other non-object, such as a list or a
  // string, is refused; an object is moved in unchanged.
  if (!given || given->is_null()) return Json::object();
  if (!given->is_object()) {
    throw exceptions::RizurodezTypeError("`default_hyperparameters` must be a mapping. Invalid value: " +
                                         pystyle::repr(*given) + ". Pass a mapping and retry.");
  }
  return std::move(*given);
}

}  // namespace em_invoker_detail

// ---------------------------------------------------------------------------------------
// Construction

BaseEMInvoker::BaseEMInvoker(schema::ModelId model_id, EMInvokerTraits traits, Options options)
    : default_hyperparameters_(
          em_invoker_detail::own_default_hyperparameters(std::move(options.default_hyperparameters))),
      retry_config_(utils::build_invoker_retry_config(options.retry_config)),
      truncation_config_(_build_truncation_config(options.truncation_config)),
      vector_fuser_(_build_vector_fuser(options.vector_fuser)),
      content_policy_(schema::build_content_policy(options.content_policy)),
      model_id_(std::move(model_id)),
      traits_(std::move(traits)),
      logger_(vorn_core::LoggerManager().get_logger(traits_.class_name)),
      translator_(model_id_.provider, traits_.class_name) {
  // Only warns: the client configuration below is still built and kept either way.
  if (options.client_config && !traits_.supports_client_config) {
    logger_->warning("client_config is not supported by " + pystyle::repr(traits_.class_name) +
                     ". Ignoring client_config.");
  }
  client_config_ = schema::build_client_config(options.client_config);
  // Done in the body because `translator_` is the last member initialized; every call's retry loop
  // uses this copy, not the configuration as the caller gave it.
  retry_config_ = exceptions::with_invoker_translator(std::move(retry_config_), translator_);
}

BaseEMInvoker::~BaseEMInvoker() = default;

std::optional<schema::TruncationConfig> BaseEMInvoker::_build_truncation_config(
    const std::optional<std::variant<schema::TruncationConfig, Json>>& value) {
  // Absent or JSON null means no truncation; a TruncationConfig is taken as given and any other
  // JSON is handed to `truncation_config_from_json`.
  if (!value) return std::nullopt;
  if (auto* config = std::get_if<schema::TruncationConfig>(&*value)) return *config;
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return std::nullopt;
  return schema::truncation_config_from_json(mapping);
}

std::shared_ptr<const vector_fuser::BaseVectorFuser> BaseEMInvoker::_build_vector_fuser(
    const std::optional<VectorFuserArg>& value) {
  // Resolves every accepted form to one fuser or null; null means mixed contents need a provider
  // that embeds them whole.
  if (!value) return nullptr;
  if (auto* fuser = std::get_if<std::shared_ptr<const vector_fuser::BaseVectorFuser>>(&*value)) return *fuser;
  if (auto* type = std::get_if<schema::VectorFuserType>(&*value)) return vector_fuser::build_vector_fuser(*type);
  // A text is wrapped in JSON so that the builder treats it like a JSON type value.
  if (auto* text = std::get_if<std::string>(&*value)) return vector_fuser::build_vector_fuser(Json(*text));
  const Json& given = std::get<Json>(*value);
  if (given.is_null()) return nullptr;
  // A non-object JSON value, such as "average", is taken as the fuser's type alone.
  if (!given.is_object()) return vector_fuser::build_vector_fuser(given);
  if (!given.contains("type")) {
    throw RizurodezValueError(
        "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry.");
  }
  // Copied because `given` is const; for {"type": "average", "weights": [0.7, 0.3]} the builder
  // gets type "average" and arguments {"weights": [0.7, 0.3]}.
  Json arguments = given;
  Json type = std::move(arguments["type"]);
  arguments.erase("type");
  return vector_fuser::build_vector_fuser(type, arguments);
}

std::string BaseEMInvoker::model_id() const { return model_id_.to_string(); }
std::string BaseEMInvoker::model_provider() const { return std::string(to_string(model_id_.provider)); }
// An absent name gives the empty text, which `_build_invoke_span` reads as no model name.
std::string BaseEMInvoker::model_name() const { return model_id_.name.value_or(""); }

boost::asio::awaitable<void> BaseEMInvoker::release_resources() { co_return; }

// ---------------------------------------------------------------------------------------
// Hooks

boost::asio::awaitable<std::vector<Vector>> BaseEMInvoker::_invoke(const EMFormattedContent&, const Json&) {
  // Yields once to the executor, then fails: the base has no provider call of its own.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw RizurodezNotImplementedError();
}

Json BaseEMInvoker::_format_hyperparameters(Json hyperparameters, bool) { return hyperparameters; }

EMFormattedContent BaseEMInvoker::_format_content(std::vector<EMContent> content) {
  EMFormattedContent out;
  out.reserve(content.size());
  // `in_place_index<0>` picks the EMContent alternative by index, leaving no room for the variant
  // to choose Json by conversion.
  for (auto& item : content) out.emplace_back(std::in_place_index<0>, std::move(item));
  return out;
}

Json BaseEMInvoker::_parse_text(const std::string&) {
  throw RizurodezValueError("Text is not supported here. Use a supported content type and retry.");
}

Json BaseEMInvoker::_parse_attachment(const AttachmentPtr&) {
  throw RizurodezValueError("Attachments are not supported here. Use a supported content type and retry.");
}

Json BaseEMInvoker::_parse_url_attachment(const AttachmentPtr&) {
  throw RizurodezValueError("URL attachments are not supported. Use a supported content type and retry.");
}

std::string BaseEMInvoker::_get_otel_provider_name() const {
  return std::string(schema::otel_provider_name(model_id_.provider));
}

Json BaseEMInvoker::_parse_content(const EMContentItem& content) {
  if (const auto* attachment = std::get_if<AttachmentPtr>(&content)) {
    // A null attachment skips the URL test and reaches `_parse_attachment`.
    if (*attachment && em_invoker_detail::is_url_attachment(**attachment)) return _parse_url_attachment(*attachment);
    return _parse_attachment(*attachment);
  }
  return _parse_text(std::get<std::string>(content));
}

// ---------------------------------------------------------------------------------------
// Validation, content policy, truncation

void BaseEMInvoker::_validate_content(const std::vector<EMContent>& content) const {
  // Gathers only non-null top-level attachments, which the text-only message below lists; a null
  // one is refused later by `_validate_content_type`.
  std::vector<const AttachmentPtr*> attachments;
  bool has_mixed_content = false;
  for (const auto& item : content) {
    if (const auto* attachment = std::get_if<AttachmentPtr>(&item); attachment && *attachment) {
      attachments.push_back(attachment);
    }
    if (std::holds_alternative<std::vector<EMContentItem>>(item)) has_mixed_content = true;
  }
  // A text-only invoker refuses at once with every top-level attachment shown; attachments inside
  // mixed contents are caught by the type check below, since an empty supported set matches no
  // kind.
  if (traits_.supported_attachments.empty() && !attachments.empty()) {
    std::string shown = "[";
    for (const AttachmentPtr* attachment : attachments) {
      if (shown.size() > 1) shown += ", ";
      shown += (*attachment)->to_string();
    }
    shown += "]";
    throw RizurodezValueError("The " + pystyle::repr(traits_.class_name) + " does not support attachments: " + shown +
                              ". Remove the attachments or use an invoker that supports them.");
  }
  // Mixed contents are refused only when the provider cannot embed them whole and no fuser would
  // split them.
  if (!traits_.mix_modalities && !vector_fuser_ && has_mixed_content) {
    throw RizurodezValueError("The " + pystyle::repr(traits_.class_name) +
                              " does not support mixed modalities. Provide a vector fuser to embed mixed modality "
                              "contents and retry.");
  }
  // Texts, the empty text included, are always valid; only attachments are looked at.
  for (const auto& item : content) {
    if (const auto* parts = std::get_if<std::vector<EMContentItem>>(&item)) {
      for (const auto& part : *parts) {
        if (const auto* attachment = std::get_if<AttachmentPtr>(&part)) _validate_content_type(*attachment);
      }
    } else if (const auto* attachment = std::get_if<AttachmentPtr>(&item)) {
      _validate_content_type(*attachment);
    }
  }
}

void BaseEMInvoker::_validate_content_type(const AttachmentPtr& attachment) const {
  if (!attachment) {
    throw RizurodezValueError(
        "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.");
  }
  const std::string& mime_type = attachment->mime_type;
  const auto slash = mime_type.find('/');
  // Exactly one slash is required: "image/png" passes, "image" and "a/b/c" are refused.
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw RizurodezValueError("Invalid attachment MIME type: " + pystyle::repr(mime_type) +
                              ". Use a MIME type of the form type/subtype and retry.");
  }
  // The kind is the part before the slash ("image" for "image/png"), replaced by the document
  // kind's value for document MIME types; a kind matching no AttachmentType value, such as the
  // empty kind of "/png", fails like an unsupported one.
  std::string kind = mime_type.substr(0, slash);
  if (is_document_mime_type(mime_type)) kind = to_string(schema::AttachmentType::DOCUMENT);
  auto type = pystyle::enum_traits<schema::AttachmentType>::from_value(kind);
  if (type && traits_.supported_attachments.contains(*type)) return;
  throw RizurodezValueError("Unsupported attachment type: " + kind + ". Supported types: " +
                            em_invoker_detail::join_attachment_types(traits_.supported_attachments) +
                            ". Use a supported attachment type and retry.");
}

std::vector<EMContent> BaseEMInvoker::_enforce_content_policy(std::vector<EMContent> content) const {
  // Runs on whole top-level contents, before flattening, so a policy sees a mixed content as one
  // item.
  if (!content_policy_) return content;
  for (auto& item : content) item = content_policy_->enforce(item);
  return content;
}

std::vector<EMContent> BaseEMInvoker::_truncate_input(std::vector<EMContent> content) const {
  // Only texts change, top-level or inside a mixed content; attachments pass untouched. Called
  // after flattening, so with a fuser every mixed part is already top-level.
  if (!truncation_config_) return content;
  for (auto& item : content) {
    if (auto* text = std::get_if<std::string>(&item)) {
      *text = _truncate_string(std::move(*text));
    } else if (auto* parts = std::get_if<std::vector<EMContentItem>>(&item)) {
      for (auto& part : *parts) {
        if (auto* part_text = std::get_if<std::string>(&part)) *part_text = _truncate_string(std::move(*part_text));
      }
    }
  }
  return content;
}

std::string BaseEMInvoker::_truncate_string(std::string text) const {
  const auto max_length = truncation_config_->max_length;
  // Bytes bound code points from above: a text no longer in bytes needs no counting.
  if (static_cast<std::int64_t>(text.size()) <= max_length) return text;
  // Counting happens only past the byte test: "héllo" with max_length 5 is 6 bytes, so it is
  // counted, holds 5 characters and is kept whole.
  const auto length = static_cast<std::int64_t>(pystyle::length(text));
  if (length <= max_length) return text;
  // A LEFT side cuts from the left and keeps the end: "abcdefgh" with max_length 3 gives "fgh",
  // the right side "abc".
  const bool keeps_end = truncation_config_->truncate_side == schema::TruncateSide::LEFT;
  // Checked first so that the message is built only when INFO is logged.
  if (logger_->is_enabled_for(vorn_core::LogLevel::INFO)) {
    logger_->info("Truncating " + std::to_string(length) + " characters, keeping the " +
                  (keeps_end ? "last " : "first ") + std::to_string(max_length) + " characters.");
  }
  return keeps_end ? pystyle::slice(text, length - max_length) : pystyle::slice(text, 0, max_length);
}

// ---------------------------------------------------------------------------------------
// Fusion of mixed-modality contents

std::pair<std::vector<EMContent>, FusionBlueprint> BaseEMInvoker::_prepare_vector_fusion(
    std::vector<EMContent> content) const {
  // Without a fuser nothing is flattened and the blueprint stays empty, which `_fuse_vectors` then
  // never reads.
  if (!vector_fuser_) return {std::move(content), FusionBlueprint{}};
  std::vector<EMContent> flattened;
  flattened.reserve(content.size());
  FusionBlueprint blueprint;
  blueprint.reserve(content.size());
  // Example: ["t", ["cap", img], img2] flattens to ["t", "cap", img, img2] with blueprint [0, [1,
  // 2], 3]; an empty mixed content adds an entry with no positions and no items.
  for (auto& item : content) {
    if (auto* parts = std::get_if<std::vector<EMContentItem>>(&item)) {
      std::vector<std::size_t> positions;
      positions.reserve(parts->size());
      for (auto& part : *parts) {
        positions.push_back(flattened.size());
        if (auto* text = std::get_if<std::string>(&part)) {
          flattened.emplace_back(std::move(*text));
        } else {
          flattened.emplace_back(std::get<AttachmentPtr>(std::move(part)));
        }
      }
      blueprint.emplace_back(std::move(positions));
    } else {
      blueprint.emplace_back(flattened.size());
      flattened.push_back(std::move(item));
    }
  }
  return {std::move(flattened), std::move(blueprint)};
}

boost::asio::awaitable<std::vector<Vector>> BaseEMInvoker::_fuse_vectors(std::vector<Vector> vectors,
                                                                         const FusionBlueprint& blueprint) const {
  // Without a fuser the reply already has one vector per content and is returned as it came.
  if (!vector_fuser_) co_return vectors;
  // Every position was checked against the reply's length after the provider call; the
  // lookups here are checked again so that no blueprint can read past the reply.
  auto vector_at = [&vectors](std::size_t position) -> Vector& {
    if (position >= vectors.size()) {
      throw std::out_of_range("No vector at position " + std::to_string(position) + " of the provider's reply.");
    }
    return vectors[position];
  };
  // A fuser's strategy never suspends, so the fusions run one after the other on this
  // thread: the same results and the same first failure as running them as a group,
  // without a task per mixed content. Each reads its parts in place.
  std::vector<Vector> out;
  out.reserve(blueprint.size());
  std::vector<const Vector*> parts;
  for (const auto& entry : blueprint) {
    if (const auto* position = std::get_if<std::size_t>(&entry)) {
      // Every position appears in one blueprint entry only, so moving a vector out never leaves an
      // emptied one to be read again.
      out.push_back(std::move(vector_at(*position)));
      continue;
    }
    const auto& positions = std::get<std::vector<std::size_t>>(entry);
    // One buffer of pointers is reused across entries; the fuser reads the parts in the
    // blueprint's order.
    parts.clear();
    for (std::size_t position : positions) parts.push_back(&vector_at(position));
    out.push_back(vector_fuser_->fuse_now(parts));
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Invocation

boost::asio::awaitable<Vector> BaseEMInvoker::invoke(EMContent content, std::optional<Json> hyperparameters,
                                                     std::optional<Json> trace_attributes) {
  // Not a coroutine itself: the invoker is locked here, when `invoke` is called, and the pointer
  // travels into the coroutine frame, where it lives until the awaitable completes.
  return _invoke_one(weak_from_this().lock(), std::move(content), std::move(hyperparameters),
                     std::move(trace_attributes));
}

boost::asio::awaitable<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> contents,
                                                                  std::optional<Json> hyperparameters,
                                                                  std::optional<Json> trace_attributes) {
  // A list call passes true as `is_list_input`; the single-content path passes false.
  return _invoke_call(weak_from_this().lock(), std::move(contents), true, std::move(hyperparameters),
                      std::move(trace_attributes));
}

boost::asio::awaitable<Vector> BaseEMInvoker::_invoke_one(std::shared_ptr<BaseEMInvoker> keep_alive, EMContent content,
                                                          std::optional<Json> hyperparameters,
                                                          std::optional<Json> trace_attributes) {
  std::vector<EMContent> contents;
  contents.push_back(std::move(content));
  std::vector<Vector> vectors = co_await _invoke_call(std::move(keep_alive), std::move(contents), false,
                                                      std::move(hyperparameters), std::move(trace_attributes));
  co_return std::move(vectors.front());
}

boost::asio::awaitable<std::vector<Vector>> BaseEMInvoker::_invoke_call(
    [[maybe_unused]] std::shared_ptr<BaseEMInvoker> keep_alive, std::vector<EMContent> contents, bool is_list_input,
    std::optional<Json> hyperparameters, std::optional<Json> trace_attributes) {
  // Checked first so that the model id is rendered only when INFO is logged.
  if (logger_->is_enabled_for(vorn_core::LogLevel::INFO)) {
    logger_->info("Invoking " + pystyle::repr(model_id_.to_log_string()));
  }
  const utils::TraceAttributes attributes = utils::validate_trace_attributes(trace_attributes, *logger_);
  // An explicit JSON null counts as no hyperparameters; the defaults are copied, so formatting
  // never changes the stored ones.
  Json call_hyperparameters =
      hyperparameters && !hyperparameters->is_null() ? std::move(*hyperparameters) : default_hyperparameters_;
  // Formats before any content is looked at, so a hyperparameter error surfaces before a content
  // error.
  call_hyperparameters = _format_hyperparameters(std::move(call_hyperparameters), is_list_input);

  // The order matters: validation and the policy see whole mixed contents, truncation sees their
  // texts as top-level items after flattening, and formatting gets the final flat list.
  _validate_content(contents);
  contents = _enforce_content_policy(std::move(contents));
  auto [flattened, blueprint] = _prepare_vector_fusion(std::move(contents));
  flattened = _truncate_input(std::move(flattened));
  const EMFormattedContent formatted = _format_content(std::move(flattened));

  // Provider failures leave here already translated by `_invoke_with_span`; the catch below covers
  // only fusion.
  std::vector<Vector> vectors = co_await _invoke_with_span(formatted, call_hyperparameters, attributes);

  std::exception_ptr failure;
  std::vector<Vector> result;
  try {
    result = co_await _fuse_vectors(std::move(vectors), blueprint);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every fusion failure but cancellation goes through the translator, an out-of-range blueprint
  // position included.
  if (failure) {
    if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
    std::rethrow_exception(em_invoker_detail::translated(translator_, failure));
  }
  co_return result;
}

std::shared_ptr<otel::Span> BaseEMInvoker::_build_invoke_span(const utils::TraceAttributes& trace_attributes) const {
  // Gives the span the name "embeddings <model name>", or "embeddings" alone when the model has no
  // name.
  std::string provider_name = _get_otel_provider_name();
  const std::string name = model_name();
  otel::SpanStartOptions start;
  start.kind = otel::SpanKind::client;
  // The caller's attributes are set first, then the operation, provider and model attributes.
  for (const auto& [key, value] : trace_attributes) {
    std::visit([&start, &key](const auto& scalar) { start.attributes.set(key, otel::to_attribute_value(scalar)); },
               value);
  }
  start.attributes.set(SpanAttribute::OPERATION_NAME, std::string("embeddings"));
  start.attributes.set(SpanAttribute::PROVIDER_NAME, std::move(provider_name));
  if (!name.empty()) start.attributes.set(SpanAttribute::REQUEST_MODEL, name);
  return observability::get_tracer()->start_span(name.empty() ? "embeddings" : "embeddings " + name, std::move(start));
}

boost::asio::awaitable<std::vector<Vector>> BaseEMInvoker::_invoke_with_span(
    const EMFormattedContent& content, const Json& hyperparameters, const utils::TraceAttributes& trace_attributes) {
  std::shared_ptr<otel::Span> span = _build_invoke_span(trace_attributes);
  // Ends the span however the call leaves, a cancellation included.
  struct SpanEnd {
    otel::Span& span;
    ~SpanEnd() { span.end(); }
  } span_end{*span};

  std::exception_ptr failure;
  std::vector<Vector> vectors;
  try {
    // Named before the co_await: g++ 12 destroys a closure built inside a co_await
    // expression twice.
    auto attempt = [this, &content, &hyperparameters] { return _invoke(content, hyperparameters); };
    // Each attempt calls the provider hook anew with the same formatted contents and
    // hyperparameters.
    vectors = co_await vorn_core::retry(attempt, retry_config_);
  } catch (...) {
    failure = std::current_exception();
  }
  // A reply of another length than the request cannot be paired with the contents.
  if (!failure && vectors.size() != content.size()) {
    failure = std::make_exception_ptr(ProviderInternalError(exceptions::InvokerErrorArgs{
        .message = "The model provider returned " + std::to_string(vectors.size()) + " vectors for " +
                   std::to_string(content.size()) + " contents. Please try again later.",
        .class_name = traits_.class_name,
        .debug_info = Json{{"sent_contents", content.size()}, {"received_vectors", vectors.size()}}}));
  }
  if (failure) {
    // Failures that `passes_untranslated` accepts are kept; any other is replaced by its
    // translation, so the span records the type the caller will see.
    if (!em_invoker_detail::passes_untranslated(failure)) failure = em_invoker_detail::translated(translator_, failure);
    const std::string error_type = em_invoker_detail::error_type_of(failure);
    span->set_attribute(SpanAttribute::ERROR_TYPE, error_type);
    span->record_exception(error_type, vorn_core::message_of(failure));
    span->set_status(otel::StatusCode::error, vorn_core::message_of(failure));
    std::rethrow_exception(failure);
  }
  co_return vectors;
}

}  // namespace vorn_rizurodez::em_invoker
