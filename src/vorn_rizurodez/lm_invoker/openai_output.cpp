#include "vorn_rizurodez/lm_invoker/openai_output.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "provider_clients/openai/response_reply.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/response_schema.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/activity.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"
#include "vorn_rizurodez/utils/openai.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace openai_output_detail {

using output_transformer::EventPtr;

EventPtr response_start(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::start(block_id));
}
EventPtr thinking_start(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::ThinkingEvent>(schema::ThinkingEvent::start(block_id));
}
EventPtr code_start(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::CodeEvent>(schema::CodeEvent::start(block_id));
}
// Content events are built in place: one per streamed delta, the delta copied once.
EventPtr response_content(const std::string& block_id, const std::string& delta) {
  return std::make_shared<const schema::ResponseEvent>(schema::InPlaceContent{}, block_id, delta);
}
EventPtr thinking_content(const std::string& block_id, const std::string& delta) {
  return std::make_shared<const schema::ThinkingEvent>(schema::InPlaceContent{}, block_id, delta);
}
EventPtr code_content(const std::string& block_id, const std::string& delta) {
  return std::make_shared<const schema::CodeEvent>(schema::InPlaceContent{}, block_id, delta);
}
EventPtr response_end(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::end(block_id));
}
EventPtr thinking_end(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::ThinkingEvent>(schema::ThinkingEvent::end(block_id));
}
EventPtr code_end(const std::string& block_id, const std::string&) {
  return std::make_shared<const schema::CodeEvent>(schema::CodeEvent::end(block_id));
}

// The content event of each block kind, filled again for every delta of a stream: the block
// id and the text reuse their storage, so a delta costs no allocation. It is emitted in place
// (handlers see it while they handle it; transformers, which may keep events, get copies).
class ReusedContentEvents {
 public:
  // The event `content(block_id, delta)` would make, stamped now, when `content` is the kind's
  // factory; nullptr otherwise.
  const schema::ResponseEvent* response(BlockEventFactory content, const std::string& block_id, const std::string& delta) {
    return content == &response_content ? &refill(response_, block_id, delta) : nullptr;
  }
  const schema::ThinkingEvent* thinking(BlockEventFactory content, const std::string& block_id, const std::string& delta) {
    return content == &thinking_content ? &refill(thinking_, block_id, delta) : nullptr;
  }
  const schema::CodeEvent* code(BlockEventFactory content, const std::string& block_id, const std::string& delta) {
    return content == &code_content ? &refill(code_, block_id, delta) : nullptr;
  }

 private:
  template <class Kind>
  static const Kind& refill(std::optional<Kind>& slot, const std::string& block_id, const std::string& delta) {
    if (!slot) {
      slot.emplace(schema::InPlaceContent{}, block_id, delta);
    } else {
      // Only these three members differ between the content events of a kind.
      slot->id->assign(block_id);
      slot->value.template get_ref<std::string&>().assign(delta);
      slot->timestamp = std::chrono::system_clock::now();
    }
    return *slot;
  }

  std::optional<schema::ResponseEvent> response_;
  std::optional<schema::ThinkingEvent> thinking_;
  std::optional<schema::CodeEvent> code_;
};

}  // namespace openai_output_detail

namespace {

using openai_schema::Key;
using openai_schema::OutputType;
using openai_schema::ResponseStatus;

// The record names of the reply's parts, as the interface's schema names them; they name
// the record in the validation error of a part that does not fit.
constexpr std::string_view kResponse = "Response";
constexpr std::string_view kOutputMessage = "OutputMessage";
constexpr std::string_view kReasoningItem = "ReasoningItem";
constexpr std::string_view kImageGenToolCall = "ImageGenToolCall";
constexpr std::string_view kFunctionToolCall = "FunctionToolCall";
constexpr std::string_view kMCPToolCall = "MCPToolCall";
constexpr std::string_view kMCPListTools = "MCPListTools";
constexpr std::string_view kCodeInterpreterToolCall = "CodeInterpreterToolCall";
constexpr std::string_view kResponseUsage = "ResponseUsage";

const Json& value_of(const Json& object, std::string_view key) { return OpenAIOutputProcessor::_get_value(object, key); }

bool has_type(const Json& item, std::string_view type) {
  const Json& value = value_of(item, Key::TYPE);
  return value.is_string() && value.get_ref<const std::string&>() == type;
}

// A member the record must carry as text.
std::string required_text(const Json& object, std::string_view key, std::string_view record) {
  const Json& value = value_of(object, key);
  if (!value.is_string()) throw schema::ValidationError(record, key, "Input should be a valid string");
  return value.get<std::string>();
}

// A member that is text or null; null (or absent) gives nothing.
std::optional<std::string> optional_text(const Json& object, std::string_view key, std::string_view record) {
  const Json& value = value_of(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw schema::ValidationError(record, key, "Input should be a valid string");
  return value.get<std::string>();
}

// A list member the record must carry.
const Json& required_list(const Json& object, std::string_view key, std::string_view record) {
  const Json& value = value_of(object, key);
  if (!value.is_array()) throw schema::ValidationError(record, key, "Input should be a valid list");
  return value;
}

// A token count: absent or null counts as none (0 in the usage), anything but an integer fails.
std::optional<std::int64_t> token_count(const Json& object, std::string_view key) {
  const Json& value = value_of(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) throw schema::ValidationError(kResponseUsage, key, "Input should be a valid integer");
  return value.get<std::int64_t>();
}

// A reply whose member holds text that does not decode (call arguments that are no JSON
// object, an image that is no base64, a data URL without its base64 part) is garbled by the
// provider, not misused by the caller. It becomes the package's invoker runtime error, the
// class the error translation makes of a reply that does not fit its record, so handlers and
// retry filters see one kind for both; the decoder's error stays its cause. The message names
// the member only: the member's text may carry the caller's data.
[[noreturn]] void raise_malformed_reply(std::string_view problem, const std::string& class_name,
                                        std::exception_ptr cause = nullptr) {
  exceptions::InvokerRuntimeError error(exceptions::InvokerErrorArgs{
      .message = "The model provider returned a malformed response: " + std::string(problem) + ".",
      .class_name = class_name,
      .error = cause,
  });
  throw vorn_core::with_cause(std::move(error), std::move(cause));
}

// The arguments text of a call as a JSON object.
Json parse_call_arguments(const std::string& arguments, std::string_view call, const std::string& class_name) {
  Json parsed;
  try {
    parsed = pystyle::loads(arguments);
  } catch (const pystyle::JsonDecodeError&) {
    raise_malformed_reply("the arguments of " + std::string(call) + " are not valid JSON", class_name,
                          std::current_exception());
  }
  if (!parsed.is_object()) {
    raise_malformed_reply("the arguments of " + std::string(call) + " are not a JSON object", class_name);
  }
  return parsed;
}

// The arguments of an MCP call: empty or null gives an empty map.
Json mcp_call_arguments(const Json& item, const std::string& class_name) {
  const std::optional<std::string> arguments = optional_text(item, Key::ARGUMENTS, kMCPToolCall);
  if (!arguments || arguments->empty()) return Json::object();
  return parse_call_arguments(*arguments, "an MCP call", class_name);
}

// Whether a message's texts are structured output: the invoker has a response schema.
bool answers_with_structure(const BaseLMInvoker& invoker) {
  const std::optional<schema::ResponseSchema>& response_schema = invoker.response_schema();
  return response_schema.has_value() && !response_schema->is_null() && !response_schema->empty();
}

// The non-empty text of a message part: a text, or a structured output when `structured`.
void add_message_text(std::string text, bool structured, schema::LMOutput& output) {
  if (structured) {
    // The lenient reader gives nothing where the text holds no value at all; that is no map.
    const std::optional<Json> parsed = pystyle::loads_lenient(text);
    output.add_structured(extract_structured_output(parsed ? *parsed : Json("")));
  } else {
    output.add_text(std::move(text));
  }
}

// {"status": <status>, "incomplete_details": {"reason": <reason>}}.
void set_finish_details(Json status, Json reason, schema::LMOutput& output) {
  Json incomplete_details(Json::value_t::object);
  incomplete_details.get_ref<Json::object_t&>().emplace_back(Key::REASON, std::move(reason));
  Json finish_details(Json::value_t::object);
  auto& members = finish_details.get_ref<Json::object_t&>();
  members.reserve(2);
  members.emplace_back("status", std::move(status));
  members.emplace_back("incomplete_details", std::move(incomplete_details));
  output.finish_details = std::move(finish_details);
}

}  // namespace

const Json& OpenAIOutputProcessor::_get_value(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// ---- a finished reply ----

schema::LMOutput OpenAIOutputProcessor::_process_standard_output(const Json& response) const {
  _raise_for_embedded_error(response);
  schema::LMOutput output;
  _process_output_components(response, output);
  return output;
}

void OpenAIOutputProcessor::_process_output_components(const Json& response, schema::LMOutput& output) const {
  for (const Json& item : required_list(response, Key::OUTPUT, kResponse)) {
    _process_texts(item, output);
    _process_attachments(item, output);
    _process_tool_calls(item, output);
    _process_thinkings(item, output);
    _process_mcp_calls(item, output);
    _process_code_exec_results(item, output);
    _process_citations(item, output);
    for (const OutputHooks& hook : output_hooks_) hook(item, output);
  }
  _process_analytics(response, output);
}

void OpenAIOutputProcessor::_process_texts(const Json& item, schema::LMOutput& output) const {
  if (!has_type(item, OutputType::MESSAGE)) return;
  const bool structured = answers_with_structure(invoker_);
  for (const Json& part : required_list(item, Key::CONTENT, kOutputMessage)) {
    if (has_type(part, OutputType::REFUSAL)) {
      output.add_text(required_text(part, Key::REFUSAL, "OutputMessageContent"));
      continue;
    }
    std::optional<std::string> text = optional_text(part, Key::TEXT, "OutputMessageContent");
    if (!text || text->empty()) continue;
    add_message_text(std::move(*text), structured, output);
  }
}

void OpenAIOutputProcessor::_process_attachments(const Json& item, schema::LMOutput& output) const {
  if (!has_type(item, OutputType::IMAGE_GENERATION_CALL)) return;
  // A call that produced no image (a failed generation) carries a null result.
  const std::optional<std::string> result = optional_text(item, "result", kImageGenToolCall);
  if (!result) return;
  schema::AttachmentPtr image;
  try {
    image = schema::Attachment::from_base64(*result);
  } catch (const pystyle::Base64Error&) {
    raise_malformed_reply("the result of an image generation call is not valid base64", invoker_.class_name(),
                          std::current_exception());
  }
  output.add_attachment(std::move(image));
}

void OpenAIOutputProcessor::_process_tool_calls(const Json& item, schema::LMOutput& output) const {
  if (invoker_.tools().empty() || !has_type(item, OutputType::FUNCTION_CALL)) return;
  std::string id = required_text(item, Key::CALL_ID, kFunctionToolCall);
  std::string name = required_text(item, Key::NAME, kFunctionToolCall);
  Json args = parse_call_arguments(required_text(item, Key::ARGUMENTS, kFunctionToolCall), "a function call",
                                   invoker_.class_name());
  output.add_tool_call(schema::ToolCall({.id = std::move(id), .name = std::move(name), .args = std::move(args)}));
}

void OpenAIOutputProcessor::_process_thinkings(const Json& item, schema::LMOutput& output) const {
  if (!invoker_.thinking().enabled || !has_type(item, OutputType::REASONING)) return;
  const Json& summary = value_of(item, Key::SUMMARY);
  if (summary.is_null() || (summary.is_array() && summary.empty())) return;
  if (!summary.is_array()) throw schema::ValidationError(kReasoningItem, Key::SUMMARY, "Input should be a valid list");
  const std::string id = required_text(item, Key::ID, kReasoningItem);
  std::vector<schema::Thinking> thinkings;
  for (const Json& part : summary) {
    std::optional<std::string> text = optional_text(part, Key::TEXT, "ReasoningSummary");
    if (!text || text->empty()) continue;
    thinkings.push_back(schema::Thinking{.id = id, .thinking = std::move(*text)});
  }
  output.add_thinking(std::move(thinkings));
}

void OpenAIOutputProcessor::_process_mcp_calls(const Json& item, schema::LMOutput& output) const {
  if (!has_type(item, OutputType::MCP_CALL)) return;
  schema::MCPCall call{
      .id = required_text(item, Key::ID, kMCPToolCall),
      .server_name = required_text(item, Key::SERVER_LABEL, kMCPToolCall),
      .tool_name = required_text(item, Key::NAME, kMCPToolCall),
      .args = mcp_call_arguments(item, invoker_.class_name()),
      .output = optional_text(item, Key::OUTPUT, kMCPToolCall),
  };
  output.add_mcp_call(std::move(call));
}

void OpenAIOutputProcessor::_process_code_exec_results(const Json& item, schema::LMOutput& output) const {
  if (!has_type(item, OutputType::CODE_INTERPRETER_CALL)) return;
  schema::CodeExecResult result{
      .id = required_text(item, Key::ID, kCodeInterpreterToolCall),
      // Null while the code is not available.
      .code = optional_text(item, "code", kCodeInterpreterToolCall).value_or(""),
  };
  // Null when the call produced no outputs.
  const Json& outputs = value_of(item, Key::OUTPUTS);
  if (!outputs.is_null() && !outputs.is_array()) {
    throw schema::ValidationError(kCodeInterpreterToolCall, Key::OUTPUTS, "Input should be a valid list");
  }
  if (outputs.is_array()) {
    for (const Json& entry : outputs) {
      if (has_type(entry, OutputType::IMAGE)) {
        const std::string url = required_text(entry, "url", "CodeInterpreterOutputImage");
        schema::AttachmentPtr image;
        try {
          image = schema::Attachment::from_data_url(url);
        } catch (const std::invalid_argument&) {
          // No ";base64," separator, or a payload that is no base64 (Base64Error is one too).
          raise_malformed_reply("an image of a code interpreter call is not a base64 data URL", invoker_.class_name(),
                                std::current_exception());
        }
        result.output.emplace_back(std::move(image));
      } else {
        result.output.emplace_back(required_text(entry, "logs", "CodeInterpreterOutputLogs"));
      }
    }
  }
  output.add_code_exec_result(std::move(result));
}

void OpenAIOutputProcessor::_process_citations(const Json& item, schema::LMOutput& output) const {
  if (!has_type(item, OutputType::MESSAGE)) return;
  for (const Json& part : required_list(item, Key::CONTENT, kOutputMessage)) {
    if (has_type(part, OutputType::REFUSAL)) continue;
    const Json& annotations = value_of(part, Key::ANNOTATIONS);
    if (annotations.is_null()) continue;
    if (!annotations.is_array()) {
      throw schema::ValidationError("OutputTextContent", Key::ANNOTATIONS, "Input should be a valid list");
    }
    std::vector<vorn_core::Chunk> citations;
    citations.reserve(annotations.size());
    for (const Json& annotation : annotations) {
      if (!annotation.is_object()) {
        throw schema::ValidationError("Annotation", "__root__", "Input should be a valid dictionary");
      }
      vorn_core::Chunk chunk;
      chunk.content = value_of(annotation, Key::TYPE);
      chunk.metadata = annotation;
      citations.push_back(std::move(chunk));
    }
    output.add_citation(std::move(citations));
  }
}

void OpenAIOutputProcessor::_process_analytics(const Json& response, schema::LMOutput& output) const {
  const Json& usage = value_of(response, Key::USAGE);
  if (!usage.is_null()) {
    if (!usage.is_object()) throw schema::ValidationError(kResponse, Key::USAGE, "Input should be a valid dictionary");
    const Json& input_details = value_of(usage, "input_tokens_details");
    const Json& output_details = value_of(usage, "output_tokens_details");
    output.token_usage = schema::TokenUsage::from_token_details({
        .input_tokens = token_count(usage, "input_tokens"),
        .output_tokens = token_count(usage, "output_tokens"),
        .cached_tokens = token_count(input_details, "cached_tokens"),
        .cache_write_tokens = token_count(input_details, "cache_write_tokens"),
        .thinking_tokens = token_count(output_details, "reasoning_tokens"),
    });
  }
  set_finish_details(value_of(response, Key::STATUS), value_of(value_of(response, Key::INCOMPLETE_DETAILS), Key::REASON),
                     output);
}

schema::LMOutput OpenAIOutputProcessor::_process_read_reply(provider_clients::openai::ResponseReply& reply) const {
  // The order of `_process_output_components`: per message its texts, then its citations
  // (an empty list of annotations adds an empty list of citations); then usage and finish
  // details.
  schema::LMOutput output;
  const bool structured = answers_with_structure(invoker_);
  std::size_t first = 0;
  for (const std::size_t message_end : reply.message_ends) {
    for (std::size_t index = first; index < message_end; ++index) {
      auto& part = reply.parts[index];
      if (part.is_refusal) {
        output.add_text(std::move(*part.text));
      } else if (part.text && !part.text->empty()) {
        add_message_text(std::move(*part.text), structured, output);
      }
    }
    for (std::size_t index = first; index < message_end; ++index) {
      const auto& part = reply.parts[index];
      if (!part.is_refusal && part.has_annotations) output.add_citation(std::vector<vorn_core::Chunk>());
    }
    first = message_end;
  }
  if (reply.has_usage) {
    output.token_usage = schema::TokenUsage::from_token_details({
        .input_tokens = reply.input_tokens,
        .output_tokens = reply.output_tokens,
        .cached_tokens = reply.cached_tokens,
        .cache_write_tokens = reply.cache_write_tokens,
        .thinking_tokens = reply.reasoning_tokens,
    });
  }
  set_finish_details(reply.status ? Json(std::move(*reply.status)) : Json(nullptr),
                     reply.incomplete_reason ? Json(std::move(*reply.incomplete_reason)) : Json(nullptr), output);
  return output;
}

// ---- a streamed reply ----

boost::asio::awaitable<schema::LMOutput> OpenAIOutputProcessor::_process_streaming_output(
    StreamEventSource response, output_transformer::OutputTransformerChain& streamer) const {
  return _process_streaming_output(std::move(response), ReadyStreamEventSource(), streamer);
}

boost::asio::awaitable<schema::LMOutput> OpenAIOutputProcessor::_process_streaming_output(
    StreamEventSource response, ReadyStreamEventSource ready, output_transformer::OutputTransformerChain& streamer) const {
  schema::LMOutput output;
  std::string block_id;
  bool finished = false;
  StreamEvent event;
  openai_output_detail::ReusedContentEvents content_events;
  while (true) {
    bool has_event = ready && ready(event);
    if (!has_event) has_event = co_await response(event);
    if (!has_event) break;
    // A view into the event, valid until the next one is read: no copy of the type per event.
    const std::string_view type = event.type();

    if (type == OutputType::ERROR) throw _build_embedded_error(event.json());
    if (type == OutputType::FAILED) throw _build_embedded_error(value_of(value_of(event.json(), "response"), Key::ERROR));

    streamer.mark_first_chunk();

    // Events are built into named variables before they are awaited (see the g++ 12 note).
    if (const BlockEventFactory start = find_block_event_factory(STREAM_DATA_START_TYPE_MAP, type)) {
      block_id = schema::new_block_id(random_);
      output_transformer::EventPtr block_event = start(block_id, "");
      co_await streamer.emit(std::move(block_event));
    } else if (const BlockEventFactory end = find_block_event_factory(STREAM_DATA_END_TYPE_MAP, type)) {
      output_transformer::EventPtr block_event = end(block_id, "");
      co_await streamer.emit(std::move(block_event));
    } else if (const BlockEventFactory content = find_block_event_factory(STREAM_DATA_CONTENT_TYPE_MAP, type)) {
      // The delta is text, null or absent (no text); it is copied once, into the kind's event.
      if (event.delta_kind() == provider_clients::EventMember::other) {
        throw schema::ValidationError("ResponseStreamEvent", "delta", "Input should be a valid string");
      }
      if (const auto* text_event = content_events.response(content, block_id, event.delta())) {
        co_await streamer.emit_in_place(*text_event);
      } else if (const auto* thinking_event = content_events.thinking(content, block_id, event.delta())) {
        co_await streamer.emit_in_place(*thinking_event);
      } else if (const auto* code_event = content_events.code(content, block_id, event.delta())) {
        co_await streamer.emit_in_place(*code_event);
      } else {
        output_transformer::EventPtr block_event = content(block_id, event.delta());
        co_await streamer.emit(std::move(block_event));
      }
    } else if (type == OutputType::ITEM_DONE) {
      co_await _process_stream_activity(value_of(event.json(), "item"), streamer);
    } else if (type == OutputType::COMPLETED || type == OutputType::INCOMPLETE) {
      output = schema::LMOutput();
      _process_output_components(value_of(event.json(), "response"), output);
      finished = true;
    }

    for (const StreamingHooks& hook : streaming_hooks_) co_await hook(event.json(), streamer);
  }
  if (!finished) {
    throw exceptions::APIConnectionError(exceptions::InvokerErrorArgs{
        .message = std::string(OPENAI_STREAM_ENDED_EARLY_MESSAGE),
        .class_name = invoker_.class_name(),
    });
  }
  co_return output;
}

boost::asio::awaitable<schema::LMOutput> OpenAIOutputProcessor::_process_streaming_output(
    ResponseEventSource response, output_transformer::OutputTransformerChain& streamer) const {
  // Named before the co_await: g++ 12 destroys a closure built inside the awaited expression twice.
  StreamEventSource source = [&response](StreamEvent& event) -> boost::asio::awaitable<bool> {
    std::optional<Json> next = co_await response();
    if (!next) co_return false;
    event.assign(std::move(*next));
    co_return true;
  };
  co_return co_await _process_streaming_output(std::move(source), streamer);
}

boost::asio::awaitable<void> OpenAIOutputProcessor::_process_stream_activity(
    const Json& item, output_transformer::OutputTransformerChain& streamer) const {
  std::optional<schema::Activity> activity;
  if (has_type(item, OutputType::WEB_SEARCH_CALL)) {
    const Json& action = value_of(item, "action");
    if (!action.is_null()) {
      schema::Activity from_action;
      from_json(action, from_action);
      activity = std::move(from_action);
    }
  } else if (has_type(item, OutputType::MCP_LIST_TOOLS)) {
    Json tools = Json::array();
    for (const Json& tool : required_list(item, "tools", kMCPListTools)) {
      tools.push_back({{Key::NAME, value_of(tool, Key::NAME)}, {Key::DESCRIPTION, value_of(tool, Key::DESCRIPTION)}});
    }
    activity = schema::Activity(
        std::string(to_string(schema::ActivityType::MCP_LIST_TOOLS)),
        {{"server_name", required_text(item, Key::SERVER_LABEL, kMCPListTools)}, {"tools", std::move(tools)}});
  } else if (has_type(item, OutputType::MCP_CALL)) {
    activity = schema::Activity(std::string(to_string(schema::ActivityType::MCP_CALL)),
                                {{"server_name", required_text(item, Key::SERVER_LABEL, kMCPToolCall)},
                                 {"tool_name", required_text(item, Key::NAME, kMCPToolCall)},
                                 {"args", mcp_call_arguments(item, invoker_.class_name())}});
  }
  if (!activity) co_return;
  output_transformer::EventPtr activity_event =
      std::make_shared<const schema::ActivityEvent>(schema::ActivityEvent::from_activity(schema::new_block_id(random_), std::move(*activity)));
  co_await streamer.emit(std::move(activity_event));
}

// ---- value access and embedded errors ----

void OpenAIOutputProcessor::_raise_for_embedded_error(const Json& response) const {
  const Json& status = value_of(response, Key::STATUS);
  if (status.is_string() && status.get_ref<const std::string&>() == ResponseStatus::FAILED) {
    throw _build_embedded_error(value_of(response, Key::ERROR));
  }
}

exceptions::RawProviderError OpenAIOutputProcessor::_build_embedded_error(const Json& error) {
  return utils::build_openai_embedded_error(value_of(error, Key::MESSAGE), value_of(error, Key::CODE),
                                            value_of(error, Key::STATUS_CODE));
}

}  // namespace vorn_rizurodez::lm_invoker
