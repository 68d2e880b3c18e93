// Converse replies and streams of the Bedrock invoker into one LMOutput: text blocks, tool
// uses (or structured output under a response schema), the stop reason and token usage; a
// stream emits response events per text block as it arrives.
//
// Replies that do not fit the interface (a missing or mistyped member, tool input that is
// no JSON object) raise `schema::ValidationError` or the invoker runtime error, never a
// crash or a silent empty answer.

#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/bedrock.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using bedrock_schema::Key;
using bedrock_schema::OutputType;
using schema::LMOutput;
using schema::StreamBuffer;

namespace bedrock_output_detail {

// Record names passed to ValidationError, so the error names the reply shape that failed.
constexpr std::string_view kConverseResponse = "ConverseResponse";
constexpr std::string_view kTokenUsage = "TokenUsage";
constexpr std::string_view kToolUseBlock = "ToolUseBlock";
constexpr std::string_view kStreamEvent = "ConverseStreamOutput";

const Json& null_json() {
  // A static null lets member return a reference for an absent key without pointing at a
  // temporary.
  static const Json null_value;
  return null_value;
}

// The member, or null when the value is no object or lacks it.
const Json& member(const Json& object, std::string_view key) {
  // A value that is no object, such as an array or a string, gives null instead of throwing, so
  // the required helpers report it as a bad member.
  if (!object.is_object()) return null_json();
  const auto found = object.find(key);
  return found == object.end() ? null_json() : *found;
}

const Json& required(const Json& object, std::string_view key, std::string_view record, bool (Json::*is_kind)() const noexcept,
                     std::string_view problem) {
  const Json& value = member(object, key);
  // Absent members are null and fail every kind tested here, so a missing key and a wrong type
  // raise the same error; the kind is checked through a pointer to a Json member function such as
  // is_object.
  if (!(value.*is_kind)()) throw schema::ValidationError(record, key, problem);
  return value;
}

const Json& required_object(const Json& object, std::string_view key, std::string_view record) {
  return required(object, key, record, &Json::is_object, "Input should be a valid dictionary");
}

std::string required_text(const Json& object, std::string_view key, std::string_view record) {
  return required(object, key, record, &Json::is_string, "Input should be a valid string").get<std::string>();
}

// Always reported under the TokenUsage record; a float such as 12.0 fails, since it is no integer.
std::int64_t required_count(const Json& object, std::string_view key) {
  return required(object, key, kTokenUsage, &Json::is_number_integer, "Input should be a valid integer")
      .get<std::int64_t>();
}

std::int64_t optional_count(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  // An absent or null count is 0; a count that is present but not an integer still throws.
  if (value.is_null()) return 0;
  if (!value.is_number_integer()) throw schema::ValidationError(kTokenUsage, key, "Input should be a valid integer");
  return value.get<std::int64_t>();
}

}  // namespace bedrock_output_detail

using namespace bedrock_output_detail;

LMOutput BedrockLMInvoker::_process_standard_output(const Json& result) const {
  // Validation walks output, then message, then content, which must be an array; a missing usage
  // or stop reason throws later even when the content is fine.
  const Json& message = required_object(required_object(result, Key::OUTPUT, kConverseResponse), Key::MESSAGE,
                                        kConverseResponse);
  const Json& content = required(message, Key::CONTENT, kConverseResponse, &Json::is_array, "Input should be a valid list");
  LMOutput output;
  for (const Json& block : content) {
    // Both processors look at every block, each acting only on its own key, so one block could add
    // both text and a tool call.
    _process_text(block, output);
    _process_tool_call(block, output);
  }
  _process_token_usage(result, output);
  _process_finish_details(result, output);
  return output;
}

void BedrockLMInvoker::_process_text(const Json& content, LMOutput& output) const {
  const Json& text = member(content, OutputType::TEXT);
  // Empty text blocks add nothing.
  if (text.is_string() && !text.get_ref<const std::string&>().empty()) output.add_text(text.get<std::string>());
}

void BedrockLMInvoker::_process_tool_call(const Json& content, LMOutput& output) const {
  const Json& tool_use = member(content, OutputType::TOOL_USE);
  // A missing or empty tool-use object is skipped, not an error; a non-empty one without input is
  // an error.
  if (!tool_use.is_object() || tool_use.empty()) return;
  if (!tool_use.contains(Key::INPUT)) throw schema::ValidationError(kToolUseBlock, Key::INPUT, "Field required");
  const Json& input = tool_use[Key::INPUT];
  // Under a response schema every tool use is the structured output (the one forced tool).
  if (response_schema() && pystyle::truthy(*response_schema())) {
    // The input goes to _extract_structured_output as it is, without the object check below.
    output.add_structured(_extract_structured_output(input));
    return;
  }
  if (!input.is_object()) throw schema::ValidationError(kToolUseBlock, Key::INPUT, "Input should be a valid dictionary");
  // Id and name must be strings, checked only after the input has passed as an object.
  output.add_tool_call(schema::ToolCall({.id = required_text(tool_use, Key::TOOL_USE_ID, kToolUseBlock),
                                         .name = required_text(tool_use, Key::NAME, kToolUseBlock),
                                         .args = input}));
}

void BedrockLMInvoker::_process_token_usage(const Json& result, LMOutput& output) const {
  const Json& usage = required_object(result, Key::USAGE, kConverseResponse);
  const std::int64_t cached = optional_count(usage, Key::CACHE_READ_INPUT_TOKENS);
  const std::int64_t written = optional_count(usage, Key::CACHE_WRITE_INPUT_TOKENS);
  // Input tokens include cache reads and writes: an input count of 100 with 30 read and 20 written
  // records 150 input, 30 cached and 20 cache-write tokens.
  const std::int64_t input_total = required_count(usage, Key::INPUT_TOKENS) + cached + written;
  const std::int64_t output_tokens = required_count(usage, Key::OUTPUT_TOKENS);
  // Counts that do not add up (a negative one) leave the answer intact, marked invalid.
  record_token_usage(output,
                     {.input_tokens = input_total, .output_tokens = output_tokens, .cached_tokens = cached,
                      .cache_write_tokens = written},
                     _logger(), model_id());
}

void BedrockLMInvoker::_process_finish_details(const Json& result, LMOutput& output) const {
  // Shared with streams, where result is the message-stop payload; the reason must be a string
  // there too.
  output.finish_details[Key::STOP_REASON] = required_text(result, Key::STOP_REASON, kConverseResponse);
}

// ---------------------------------------------------------------------------------------
// Streams

boost::asio::awaitable<LMOutput> BedrockLMInvoker::_process_streaming_output(
    ConverseEventSource events, output_transformer::OutputTransformerChain& streamer) const {
  LMOutput output;
  StreamBuffer buffer;
  // Events are read until the source gives nothing; one event may carry several keys, handled in
  // the fixed order start, delta, stop, message stop, metadata.
  while (std::optional<Json> event = co_await events()) {
    // mark_first_chunk runs for every event, before the event's shape is checked.
    streamer.mark_first_chunk();
    if (!event->is_object()) throw schema::ValidationError(kStreamEvent, "event", "Input should be a valid dictionary");
    if (event->contains(OutputType::CONTENT_BLOCK_START)) _process_content_block_start(*event, buffer);
    if (event->contains(OutputType::CONTENT_BLOCK_DELTA)) co_await _process_content_block_delta(*event, buffer, streamer);
    if (event->contains(OutputType::CONTENT_BLOCK_STOP)) co_await _process_content_block_stop(buffer, output, streamer);
    if (const Json& stop = member(*event, OutputType::MESSAGE_STOP); !stop.is_null()) {
      _process_finish_details(stop, output);
    }
    // The metadata payload must carry a usage object, as a standard reply must.
    if (const Json& metadata = member(*event, OutputType::METADATA); !metadata.is_null()) {
      _process_token_usage(metadata, output);
    }
  }
  // A block the stream left open (no block stop) is closed as a stop would close it: its
  // end event goes out and its item is kept.
  co_await _process_content_block_stop(buffer, output, streamer);
  co_return output;
}

void BedrockLMInvoker::_process_content_block_start(const Json& event, StreamBuffer& buffer) const {
  // Only tool-use blocks announce themselves; a start without one opens nothing.
  const Json& tool_use = member(member(member(event, OutputType::CONTENT_BLOCK_START), Key::START), OutputType::TOOL_USE);
  if (!tool_use.is_object()) return;
  Json opened = Json::object();
  // Input starts as an empty string so that deltas can append to it; a tool use carrying its own
  // input overwrites it in the loop below.
  opened[Key::INPUT] = "";
  for (const auto& [key, value] : tool_use.items()) opened[key] = value;
  // Keys are merged into the buffer, not replaced wholesale. Example: id "t1" and name "f" leave
  // the buffer holding empty input, id "t1" and name "f".
  for (auto& [key, value] : opened.items()) buffer.tool_call[key] = std::move(value);
}

boost::asio::awaitable<void> BedrockLMInvoker::_process_content_block_delta(
    const Json& event, StreamBuffer& buffer, output_transformer::OutputTransformerChain& streamer) const {
  const Json& delta = member(member(event, OutputType::CONTENT_BLOCK_DELTA), Key::DELTA);
  // A delta can carry text and tool input; both readers run, each ignoring what is not its own.
  co_await _process_text_delta(delta, buffer, streamer);
  _process_tool_call_delta(delta, buffer);
}

boost::asio::awaitable<void> BedrockLMInvoker::_process_text_delta(
    const Json& delta, StreamBuffer& buffer, output_transformer::OutputTransformerChain& streamer) const {
  const Json& text = member(delta, OutputType::TEXT);
  // Empty or non-string text emits nothing and opens no block.
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) co_return;
  const std::string& fragment = text.get_ref<const std::string&>();
  // The first fragment of a block draws a new id and emits the start event; later fragments reuse
  // that id.
  if (buffer.text.empty()) {
    buffer.id = schema::new_block_id();
    output_transformer::EventPtr start = std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::start(buffer.id));
    co_await streamer.emit(std::move(start));
  }
  buffer.text += fragment;
  output_transformer::EventPtr content =
      std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content(buffer.id, fragment));
  co_await streamer.emit(std::move(content));
}

void BedrockLMInvoker::_process_tool_call_delta(const Json& delta, StreamBuffer& buffer) const {
  const Json& tool_use = member(delta, OutputType::TOOL_USE);
  // A delta without tool use changes nothing; one whose input is not a string, or that arrives
  // with no open tool-use block, throws.
  if (tool_use.is_null()) return;
  const Json& fragment = member(tool_use, Key::INPUT);
  if (!fragment.is_string()) throw schema::ValidationError(kStreamEvent, Key::INPUT, "Input should be a valid string");
  const auto open = buffer.tool_call.find(Key::INPUT);
  if (open == buffer.tool_call.end() || !open->is_string()) {
    throw schema::ValidationError(kStreamEvent, OutputType::TOOL_USE,
                                  "Tool input arrived outside a tool-use block");
  }
  // Fragments are appended as raw text and parsed only at block stop: '{"a"' then ':1}' build
  // '{"a":1}'.
  open->get_ref<std::string&>() += fragment.get_ref<const std::string&>();
}

boost::asio::awaitable<void> BedrockLMInvoker::_process_content_block_stop(
    StreamBuffer& buffer, LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  // Text closes before the tool call; one stop can close both.
  if (!buffer.text.empty()) {
    output_transformer::EventPtr end = std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::end(buffer.id));
    co_await streamer.emit(std::move(end));
    output.add_text(std::move(buffer.text));
    buffer.text.clear();
    // The buffer is cleared explicitly because a moved-from string holds an unspecified value; the
    // next text then starts a fresh block with a new id.
    buffer.id.clear();
  }
  if (!buffer.tool_call.empty()) {
    Json tool_call = std::move(buffer.tool_call);
    // The buffer is emptied before parsing, so a parse failure leaves no tool call behind.
    buffer.tool_call = Json::object();
    const Json& input_text = member(tool_call, Key::INPUT);
    // An absent or empty input is read as "{}", so a tool use with no argument fragments gives
    // empty args.
    const std::string text = input_text.is_string() && !input_text.get_ref<const std::string&>().empty()
                                 ? input_text.get<std::string>()
                                 : std::string("{}");
    // Parsing without exceptions turns bad JSON into a discarded value, checked next together with
    // non-object results such as an array.
    Json args = Json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      // The arguments are the caller's data: the message names the member, never its text.
      throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = "The model sent tool-use input that is not a JSON object. Retry the request.",
          .class_name = class_name()});
    }
    // Id and name are checked only after the arguments have parsed.
    output.add_tool_call(schema::ToolCall({.id = required_text(tool_call, Key::TOOL_USE_ID, kToolUseBlock),
                                           .name = required_text(tool_call, Key::NAME, kToolUseBlock),
                                           .args = std::move(args)}));
  }
}

}  // namespace vorn_rizurodez::lm_invoker
