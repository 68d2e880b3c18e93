// Google calls (plain, streamed, token counts, model limits) and their replies as output
// items, block events, citations, usage and finish details.

#include "provider_clients/google/genai_client.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/response_schema.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/events.hpp"

namespace vorn_rizurodez::lm_invoker {

using google_schema::Key;
using google_schema::Wire;
using output_transformer::EventPtr;
using output_transformer::OutputTransformerChain;
using schema::LMOutput;
using schema::StreamBuffer;

namespace google_output_detail {

// Same prefix as in the message formatting code. Ids built with it are the ones
// `is_generated_call_id` recognizes and keeps off the wire.
constexpr std::string_view kGeneratedCallIdPrefixOut = "google-call-";

// The value under `key` when `value` is an object holding it and it is not null.
const Json* google_field(const Json& value, std::string_view key) {
  // A non-object, a missing key and an explicit null all give nullptr, so callers treat {"text":
  // null} the same as a part with no text.
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return nullptr;
  return &*found;
}

// A text field that is present and not empty.
const std::string* google_text(const Json& value, std::string_view key) {
  const Json* field = google_field(value, key);
  // A value that is not a string, or is an empty string, gives nullptr, so a part whose text is ""
  // is skipped like a part with no text.
  if (field == nullptr || !field->is_string() || field->get_ref<const std::string&>().empty()) return nullptr;
  return &field->get_ref<const std::string&>();
}

bool google_flag(const Json& value, std::string_view key) {
  const Json* field = google_field(value, key);
  // Only a real JSON true counts. The string "true" or the number 1 count as false.
  return field != nullptr && field->is_boolean() && field->get<bool>();
}

// A missing usage block, a missing key and a value that is not an integer each give 0, so a
// partial usage block still adds up.
std::int64_t google_count(const Json* usage, std::string_view key) {
  if (usage == nullptr) return 0;
  const Json* field = google_field(*usage, key);
  return field != nullptr && field->is_number_integer() ? field->get<std::int64_t>() : 0;
}

const Json* first_candidate(const Json& response) {
  const Json* candidates = google_field(response, Wire::CANDIDATES);
  // Only the first candidate is read for citations, usage and the finish reason.
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  return &(*candidates)[0];
}

// The parts of every candidate, first candidate first.
template <class Visit>
void for_each_google_part(const Json& response, Visit&& visit) {
  // Visits the parts of all candidates in order. Candidates without content or parts are skipped,
  // and a response with no candidate array visits nothing.
  const Json* candidates = google_field(response, Wire::CANDIDATES);
  if (candidates == nullptr || !candidates->is_array()) return;
  for (const Json& candidate : *candidates) {
    const Json* content = google_field(candidate, Wire::CONTENT);
    const Json* parts = content ? google_field(*content, Wire::PARTS) : nullptr;
    if (parts == nullptr || !parts->is_array()) continue;
    for (const Json& part : *parts) visit(part);
  }
}

// A record's fields as the client library would dump them: names in snake_case.
Json google_dump(const Json& record) {
  // Only the keys are converted with the client's snake_case function; values are copied as they
  // are. Input that is not an object gives an empty object.
  Json out = Json::object();
  if (!record.is_object()) return out;
  for (const auto& [key, value] : record.items()) out[provider_clients::google::to_snake_case(key)] = value;
  return out;
}

// A stream that stopped with no finish reason is raised as a Google transport failure of the
// connect kind, not returned as partial output.
[[noreturn]] void raise_cut_stream() {
  using vorn_rizurodez::exceptions::extractor_strategy::GOOGLE_RAW_ERROR_NAMES;
  using vorn_rizurodez::exceptions::extractor_strategy::TransportFailure;
  throw exceptions::RawProviderError(GOOGLE_RAW_ERROR_NAMES().transport_error(
      TransportFailure::connect, "The stream ended before the model said how its answer finished."));
}

// One overload per event type, so `emit_whole_block` can build any of the three.
EventPtr google_event(schema::ResponseEvent event) { return std::make_shared<const schema::ResponseEvent>(std::move(event)); }
EventPtr google_event(schema::ThinkingEvent event) { return std::make_shared<const schema::ThinkingEvent>(std::move(event)); }
EventPtr google_event(schema::CodeEvent event) { return std::make_shared<const schema::CodeEvent>(std::move(event)); }

// Emits the three events of a block that arrives whole.
template <class Event>
boost::asio::awaitable<void> emit_whole_block(OutputTransformerChain& streamer, std::string value) {
  // A fresh id per block, shared by its start, content and end events.
  const std::string id = vorn_core::system_random().uuid4();
  EventPtr start = google_event(Event::start(id));
  co_await streamer.emit(std::move(start));
  EventPtr content = google_event(Event::content(id, std::move(value)));
  co_await streamer.emit(std::move(content));
  EventPtr end = google_event(Event::end(id));
  co_await streamer.emit(std::move(end));
}

}  // namespace google_output_detail

using namespace google_output_detail;

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<LMOutput> GoogleLMInvoker::_invoke(Json messages, Json config, OutputTransformerChain* streamer,
                                                          bool stream) {
  if (stream) {
    if (streamer == nullptr) {
      // A streamed call without an event sink is refused before any request is made.
      throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
    }
    co_return co_await _invoke_streaming(std::move(messages), config, *streamer);
  }
  co_return co_await _invoke_standard(std::move(messages), config);
}

boost::asio::awaitable<LMOutput> GoogleLMInvoker::_invoke_standard(Json messages, const Json& config) {
  // The messages are moved into the request body, and the call's config is combined into it by the
  // client helper.
  Json request = provider_clients::google::build_generate_content_request(std::move(messages), config);
  // The local shared pointer keeps the client object alive for the whole call, even if the cached
  // pointer is dropped meanwhile.
  auto client = _client();
  Json response = co_await client->models.generate_content(model_name(), request);
  LMOutput output;
  co_await _process_standard_output(response, output);
  // A reply without candidates says why (a blocked prompt); one that says nothing at all is
  // no answer.
  if (first_candidate(response) == nullptr && output.finish_details.empty()) {
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The response has no candidates and no block reason. Retry, and if it keeps failing, report the "
                   "issue with the error code.",
        .class_name = class_name()});
  }
  co_return output;
}

boost::asio::awaitable<LMOutput> GoogleLMInvoker::_invoke_streaming(Json messages, const Json& config,
                                                                    OutputTransformerChain& streamer) {
  Json request = provider_clients::google::build_generate_content_request(std::move(messages), config);
  LMOutput output;
  // The buffer holds the open text block across chunks until another item or the stream end closes
  // it. It also gathers the citations of every chunk.
  StreamBuffer buffer;
  auto client = _client();
  auto chunks = co_await client->models.generate_content_stream(model_name(), request);
  provider_clients::google::StreamChunk read;
  while (co_await chunks.next(read)) {
    // Called for each chunk before any of that chunk's events are emitted.
    streamer.mark_first_chunk();
    if (read.is_text) {
      // One text part and nothing else: what `_process_text` does with it, without the tree.
      co_await _stream_text(read.text, output, buffer, streamer);
      continue;
    }
    const Json* chunk = &read.json;
    // Part pointers are gathered first, then handed to each processor in turn. Each processor
    // returns early when its own field is absent. In a stream, inline-data parts are not read;
    // only `_process_standard_output` calls `_process_attachment`.
    std::vector<const Json*> parts;
    for_each_google_part(*chunk, [&parts](const Json& part) { parts.push_back(&part); });
    for (const Json* part : parts) {
      co_await _process_text(*part, output, &buffer, &streamer);
      co_await _process_tool_call(*part, output, &buffer, &streamer);
      co_await _process_thinking(*part, output, &buffer, &streamer);
      co_await _process_code_exec(*part, output, &buffer, &streamer);
      _process_code_exec_result(*part, output);
    }
    // Citations from every chunk are buffered and become one citation item at the end.
    _process_citation(*chunk, output, &buffer);
    // Each chunk that carries a finish reason replaces the finish details and re-records the
    // usage, so the last such chunk decides both.
    _process_analytics(*chunk, output);
  }
  // A stream that stops before the model says how it finished is cut, not a short answer.
  if (!chunks.saw_finish()) raise_cut_stream();
  // Closes any open text block with its end event. The citations are added after the text, so they
  // follow it in the output order.
  co_await _flush_text_buffer(&buffer, output, &streamer);
  _flush_citation_buffer(&buffer, output);
  co_return output;
}

boost::asio::awaitable<std::int64_t> GoogleLMInvoker::_count_input_tokens(Json messages, Json config) {
  const bool uses_tools = !tools().empty() || !native_tools().empty();
  // An empty object counts as no response schema, the same test `_process_text` uses.
  const bool has_schema = response_schema() && !(response_schema()->is_object() && response_schema()->empty());
  // Only a warning is logged; the count still goes ahead.
  if (config.contains(Key::SYSTEM_INSTRUCTION) || has_schema || uses_tools) {
    _logger().warning(
        "Due to limitations in the Google GenAI SDK (https://github.com/googleapis/python-genai/issues/1174), input "
        "token counting for system instructions, response schemas, tools, native tools, and data stores is currently "
        "not supported. The reported token count may be lower than the actual token usage when these features are "
        "enabled.");
  }
  Json body = Json::object();
  // Only the contents are sent to be counted, so the system instruction, schema and tools never
  // add to the number returned.
  body["contents"] = std::move(messages);
  auto client = _client();
  Json counted = co_await client->models.count_tokens(model_name(), body);
  const Json* total = google_field(counted, Wire::TOTAL_TOKENS);
  // A reply without an integer total is an error rather than a count of 0.
  if (total == nullptr || !total->is_number_integer()) {
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The token count reply has no integer totalTokens. Check the endpoint and retry.",
        .class_name = class_name()});
  }
  co_return total->get<std::int64_t>();
}

boost::asio::awaitable<schema::ContextWindow> GoogleLMInvoker::_get_context_window() {
  auto client = _client();
  Json model = co_await client->models.get(model_name());
  schema::ContextWindow window;
  // A limit that is missing or not an integer leaves that field of the window at its default.
  if (const Json* limit = google_field(model, Wire::INPUT_TOKEN_LIMIT); limit && limit->is_number_integer()) {
    window.max_input_tokens = limit->get<std::int64_t>();
  }
  if (const Json* limit = google_field(model, Wire::OUTPUT_TOKEN_LIMIT); limit && limit->is_number_integer()) {
    window.max_output_tokens = limit->get<std::int64_t>();
  }
  co_return window;
}

// ---------------------------------------------------------------------------------------
// Parts

boost::asio::awaitable<void> GoogleLMInvoker::_process_standard_output(const Json& response, LMOutput& output) {
  std::vector<const Json*> parts;
  for_each_google_part(response, [&parts](const Json& part) { parts.push_back(&part); });
  for (const Json* part : parts) {
    // Same order as in a stream, plus attachments. Each processor ignores parts without its own
    // field, so a part adds items only for the fields it carries.
    co_await _process_text(*part, output);
    co_await _process_tool_call(*part, output);
    co_await _process_thinking(*part, output);
    co_await _process_code_exec(*part, output);
    _process_code_exec_result(*part, output);
    _process_attachment(*part, output);
  }
  // Citations and usage come from the whole response, after all the parts.
  _process_citation(response, output);
  _process_analytics(response, output);
}

boost::asio::awaitable<void> GoogleLMInvoker::_process_text(const Json& part, LMOutput& output, StreamBuffer* buffer,
                                                            OutputTransformerChain* streamer) {
  const std::string* text = google_text(part, Wire::TEXT);
  // Text flagged as thought belongs to `_process_thinking`, so each text part lands in exactly one
  // of the two.
  if (text == nullptr || google_flag(part, Wire::THOUGHT)) co_return;
  // With a non-empty response schema, each text part is parsed leniently as JSON on its own and
  // becomes its own structured item. A part that does not parse passes an empty string to
  // `_extract_structured_output`.
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty())) {
    const std::optional<Json> parsed = pystyle::loads_lenient(*text);
    output.add_structured(_extract_structured_output(parsed ? *parsed : Json("")));
    co_return;
  }
  // Without both a buffer and a streamer, the text becomes a text item at once, with no events.
  if (buffer == nullptr || streamer == nullptr) {
    output.add_text(*text);
    co_return;
  }
  co_await _stream_text(*text, output, *buffer, *streamer);
}

boost::asio::awaitable<void> GoogleLMInvoker::_stream_text(const std::string& text, LMOutput& output,
                                                           StreamBuffer& buffer, OutputTransformerChain& streamer) {
  // Empty text is dropped before any event, so no empty block is ever opened.
  if (text.empty()) co_return;
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty())) {
    const std::optional<Json> parsed = pystyle::loads_lenient(text);
    output.add_structured(_extract_structured_output(parsed ? *parsed : Json("")));
    co_return;
  }
  // An empty buffer means no block is open, so a new id and a start event begin one. Later text
  // parts continue it with content events under the same id.
  if (buffer.text.empty()) {
    buffer.id = vorn_core::system_random().uuid4();
    EventPtr start = google_event(schema::ResponseEvent::start(buffer.id));
    co_await streamer.emit(std::move(start));
  }
  EventPtr content = google_event(schema::ResponseEvent::content(buffer.id, text));
  co_await streamer.emit(std::move(content));
  // The text builds up until a flush turns it into a single item: parts "Hel" and "lo" emit two
  // content events and give one item, "Hello".
  buffer.text += text;
}

boost::asio::awaitable<void> GoogleLMInvoker::_flush_text_buffer(StreamBuffer* buffer, LMOutput& output,
                                                                 OutputTransformerChain* streamer) {
  // With no open block there is nothing to close, so a second flush does nothing.
  if (buffer == nullptr || buffer->text.empty()) co_return;
  // Without a streamer no end event is sent, but the text still moves into the output.
  if (streamer != nullptr) {
    EventPtr end = google_event(schema::ResponseEvent::end(buffer->id));
    co_await streamer->emit(std::move(end));
  }
  output.add_text(std::move(buffer->text));
  buffer->text.clear();
  // Clearing the text and id marks the block closed, so the next `_stream_text` opens a new one.
  buffer->id.clear();
}

boost::asio::awaitable<void> GoogleLMInvoker::_process_thinking(const Json& part, LMOutput& output,
                                                                StreamBuffer* buffer, OutputTransformerChain* streamer) {
  const std::string* text = google_text(part, Wire::TEXT);
  // With thinking off, thought parts are dropped entirely, since `_process_text` skips them as
  // well.
  if (!thinking().enabled || text == nullptr || !google_flag(part, Wire::THOUGHT)) co_return;
  // Pending text is closed first, so it comes before this thought in both the items and the
  // events.
  co_await _flush_text_buffer(buffer, output, streamer);
  schema::Thinking thought;
  thought.thinking = *text;
  output.add_thinking(std::move(thought));
  if (streamer != nullptr) co_await emit_whole_block<schema::ThinkingEvent>(*streamer, *text);
}

boost::asio::awaitable<void> GoogleLMInvoker::_process_tool_call(const Json& part, LMOutput& output,
                                                                 StreamBuffer* buffer, OutputTransformerChain* streamer) {
  const Json* call = google_field(part, Wire::FUNCTION_CALL);
  // Calls are read only when function tools are configured; with none, functionCall parts are
  // ignored.
  if (tools().empty() || call == nullptr || !call->is_object()) co_return;
  co_await _flush_text_buffer(buffer, output, streamer);
  const std::string* name = google_text(*call, Wire::NAME);
  const std::string* provider_id = google_text(*call, Wire::ID);
  const Json* args = google_field(*call, Wire::ARGS);
  schema::ToolCall::Options options;
  // The provider's id, or one of our own: two calls of one function must stay apart.
  options.id = provider_id ? *provider_id : std::string(kGeneratedCallIdPrefixOut) + vorn_core::system_random().uuid4();
  // A missing name becomes an empty string, and missing args become an empty object.
  options.name = name ? *name : std::string();
  options.args = args ? *args : Json::object();
  if (const std::string* signature = google_text(part, Wire::THOUGHT_SIGNATURE)) {
    // The signature is stored as raw bytes in `data`, which `_parse_tool_call` encodes again when
    // the call is sent back.
    options.data = pystyle::b64decode(*signature);
  }
  // No stream event is emitted for a tool call. Only the text flush above produces events here.
  output.add_tool_call(schema::ToolCall(std::move(options)));
}

boost::asio::awaitable<void> GoogleLMInvoker::_process_code_exec(const Json& part, LMOutput& output,
                                                                 StreamBuffer* buffer, OutputTransformerChain* streamer) {
  const Json* code = google_field(part, Wire::EXECUTABLE_CODE);
  if (code == nullptr || !code->is_object()) co_return;
  // Text before the code is closed first, so items and events keep the reply's order.
  co_await _flush_text_buffer(buffer, output, streamer);
  const std::string* source = google_text(*code, Wire::CODE);
  const std::string* id = google_text(*code, Wire::ID);
  schema::CodeExecResult result;
  result.id = id ? *id : std::string();
  result.code = source ? *source : std::string();
  // The code block's events are emitted before the item is added; both carry the code text.
  if (streamer != nullptr) co_await emit_whole_block<schema::CodeEvent>(*streamer, result.code);
  output.add_code_exec_result(std::move(result));
}

// Searches the output from the newest item back for a code item with the same id and no output
// yet. A result without text, or with no match, is dropped.
void GoogleLMInvoker::_process_code_exec_result(const Json& part, LMOutput& output) const {
  const Json* result = google_field(part, Wire::CODE_EXECUTION_RESULT);
  if (result == nullptr || !result->is_object()) return;
  const std::string* text = google_text(*result, Wire::OUTPUT);
  if (text == nullptr) return;
  const std::string* id = google_text(*result, Wire::ID);
  // A missing id compares as an empty string, so it matches code items that had no id either.
  const std::string wanted = id ? *id : std::string();
  const std::string kind(to_string(schema::LMOutputType::CODE_EXEC_RESULT));
  // Example: code items A and B, both without ids or outputs. A first result fills B, the newest.
  // A second result skips B, which now has output, and fills A.
  for (auto item = output.outputs.rbegin(); item != output.outputs.rend(); ++item) {
    if (item->type != kind) continue;
    auto* code = std::get_if<schema::CodeExecResult>(&item->output);
    // A paired item has its output; it takes no second result, even when ids are unset.
    if (code == nullptr || code->id != wanted || !code->output.empty()) continue;
    // The id is cleared once the item is paired.
    code->id.clear();
    code->output.emplace_back(*text);
    return;
  }
}

void GoogleLMInvoker::_process_attachment(const Json& part, LMOutput& output) const {
  const Json* inline_data = google_field(part, Wire::INLINE_DATA);
  // Reply inline data is kept only when an image-generation native tool is configured. Only the
  // base64 data field is read and decoded into the attachment.
  if (!image_generation_tool_ || inline_data == nullptr) return;
  const std::string* data = google_text(*inline_data, Wire::DATA);
  if (data == nullptr) return;
  output.add_attachment(schema::Attachment::from_bytes(pystyle::b64decode(*data)));
}

// ---------------------------------------------------------------------------------------
// Citations and usage

void GoogleLMInvoker::_process_citation(const Json& response, LMOutput& output, StreamBuffer* buffer) const {
  // Only the first candidate's grounding metadata is read.
  const Json* candidate = first_candidate(response);
  const Json* grounding = candidate ? google_field(*candidate, Wire::GROUNDING_METADATA) : nullptr;
  if (grounding == nullptr) return;
  const Json* chunks = google_field(*grounding, Wire::GROUNDING_CHUNKS);
  std::vector<vorn_core::Chunk> citations;
  if (chunks != nullptr && chunks->is_array()) {
    for (const Json& chunk : *chunks) {
      // One grounding chunk can carry both a retrieved context and a web source; each becomes its
      // own citation.
      if (const Json* retrieved = google_field(chunk, Wire::RETRIEVED_CONTEXT)) {
        vorn_core::Chunk citation;
        const std::string* text = google_text(*retrieved, Wire::TEXT);
        // Retrieved text becomes the citation content and is removed from the metadata. Web
        // citations have null content and keep all their fields as metadata.
        citation.content = text ? Json(*text) : Json(nullptr);
        citation.metadata = google_dump(*retrieved);
        citation.metadata.erase(std::string(Key::TEXT));
        citations.push_back(std::move(citation));
      }
      if (const Json* web = google_field(chunk, Wire::WEB)) {
        vorn_core::Chunk citation;
        citation.content = nullptr;
        citation.metadata = google_dump(*web);
        citations.push_back(std::move(citation));
      }
    }
  }
  // In a stream, citations go to the buffer for a later flush. For a whole reply they become one
  // citation item, and only when at least one was found.
  if (buffer != nullptr) {
    for (auto& citation : citations) buffer->citations.push_back(std::move(citation));
  } else if (!citations.empty()) {
    output.add_citation(std::move(citations));
  }
}

void GoogleLMInvoker::_flush_citation_buffer(StreamBuffer* buffer, LMOutput& output) const {
  if (buffer == nullptr || buffer->citations.empty()) return;
  // All buffered citations become one item, and the buffer is emptied so a repeated flush adds
  // nothing.
  output.add_citation(buffer->citations);
  buffer->citations.clear();
}

void GoogleLMInvoker::_process_analytics(const Json& response, LMOutput& output) const {
  const Json* candidate = first_candidate(response);
  // With no candidate, a block reason in the prompt feedback becomes the finish details. Without
  // one nothing is set, and `_invoke_standard` treats that as no answer.
  if (candidate == nullptr) {
    const Json* feedback = google_field(response, Wire::PROMPT_FEEDBACK);
    const Json* reason = feedback ? google_field(*feedback, Wire::BLOCK_REASON) : nullptr;
    if (reason != nullptr) {
      const Json* message = google_field(*feedback, Wire::BLOCK_REASON_MESSAGE);
      output.finish_details = Json{{Key::FINISH_REASON, *reason}, {Key::FINISH_MESSAGE, message ? *message : Json(nullptr)}};
    }
    return;
  }
  const Json* reason = google_field(*candidate, Wire::FINISH_REASON);
  // A chunk without a finish reason changes neither usage nor finish details; in a stream these
  // are usually the intermediate chunks.
  if (reason == nullptr) return;
  const Json* usage = google_field(response, Wire::USAGE_METADATA);
  // Thought tokens are counted in the output and also reported apart. Candidates 100 and thoughts
  // 40 give output 140 and thinking 40; prompt 500 plus tool-use prompt 20 give input 520.
  const std::int64_t thoughts = google_count(usage, Wire::THOUGHTS_TOKEN_COUNT);
  // Counts that do not add up mark the usage invalid; the answer itself stands.
  if (!usage_marked_invalid(output)) {
    output.token_usage.reset();
    record_token_usage(output,
                     {.input_tokens = google_count(usage, Wire::PROMPT_TOKEN_COUNT) +
                                      google_count(usage, Wire::TOOL_USE_PROMPT_TOKEN_COUNT),
                      .output_tokens = google_count(usage, Wire::CANDIDATES_TOKEN_COUNT) + thoughts,
                      .cached_tokens = google_count(usage, Wire::CACHED_CONTENT_TOKEN_COUNT),
                      .thinking_tokens = thoughts},
                       _logger(), model_id());
  }
  const Json* message = google_field(*candidate, Wire::FINISH_MESSAGE);
  // A missing finish message is stored as null, next to the finish reason.
  output.finish_details = Json{{Key::FINISH_REASON, *reason}, {Key::FINISH_MESSAGE, message ? *message : Json(nullptr)}};
}

}  // namespace vorn_rizurodez::lm_invoker
