// Reading Anthropic answers: the blocks of a finished message become output items, a
// stream's block starts, deltas and stops become block events while the same output is
// built from the finished blocks, and texts with citations are merged afterwards.

#include <string_view>
#include <utility>

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using anthropic_schema::Key;
using anthropic_schema::OutputType;
using output_transformer::EventPtr;
using schema::LMOutput;
using schema::LMOutputItem;
using schema::LMOutputType;

namespace {

// The record names that validation errors report for faults at the message level and in its usage
// record.
constexpr std::string_view kMessageRecord = "BetaMessage";
constexpr std::string_view kUsageRecord = "BetaUsage";

// Every content block type of the interface's answers; the ones no processor takes are
// read past, any other type is a reply this invoker cannot read.
constexpr std::string_view kKnownBlockTypes[] = {
    "text",
    "thinking",
    "redacted_thinking",
    "tool_use",
    "server_tool_use",
    "web_search_tool_result",
    "web_fetch_tool_result",
    "code_execution_tool_result",
    "bash_code_execution_tool_result",
    "text_editor_code_execution_tool_result",
    "tool_search_tool_result",
    "mcp_tool_use",
    "mcp_tool_result",
    "container_upload",
};

// The server tools that run code; only their blocks are code executions.
bool is_code_execution_tool(std::string_view name) {
  return name == "code_execution" || name == "bash_code_execution" || name == "text_editor_code_execution";
}

// Gives back a shared static null for a non-object or a missing key, so lookups can be chained
// without checks; for example, anthropic_value(Json(5), "type") is null. The reference stays valid
// because the static lives for the whole program.
const Json& anthropic_value(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// A missing or non-string type gives an empty view, which matches no known type, so every
// processor skips such a block. The view points into the block and is valid only while the block
// lives.
std::string_view block_type(const Json& block) {
  const Json& type = anthropic_value(block, Key::TYPE);
  return type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : std::string_view();
}

// An empty string passes. A missing, null or non-string value throws a ValidationError that names
// the record and the key.
const std::string& required_anthropic_text(const Json& object, std::string_view key, std::string_view record) {
  const Json& value = anthropic_value(object, key);
  if (!value.is_string()) throw schema::ValidationError(record, key, "Input should be a valid string");
  return value.get_ref<const std::string&>();
}

// An absent key and a JSON null are treated alike. A required count that is null throws "Field
// required". A non-integer value, such as 3.5 or "3", throws whether or not the count is required.
std::optional<std::int64_t> anthropic_token_count(const Json& usage, std::string_view key, bool required) {
  const Json& value = anthropic_value(usage, key);
  if (value.is_null()) {
    if (required) throw schema::ValidationError(kUsageRecord, key, "Field required");
    return std::nullopt;
  }
  if (!value.is_number_integer()) throw schema::ValidationError(kUsageRecord, key, "Input should be a valid integer");
  return value.get<std::int64_t>();
}

// A missing or non-string field gives an empty view, so a malformed delta still emits an event,
// with empty content, instead of failing.
std::string_view delta_text(const Json& delta, std::string_view key) {
  const Json& value = anthropic_value(delta, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

// There are three outcomes. A non-object throws a ValidationError, and so does a missing type. A
// type outside kKnownBlockTypes throws InvokerRuntimeError. A known type that no processor
// handles, such as "mcp_tool_use", passes and is later read past.
void AnthropicLMInvoker::check_block(const Json& block) const {
  if (!block.is_object()) throw schema::ValidationError("BetaContentBlock", "__root__", "Input should be a valid dictionary");
  const std::string& type = required_anthropic_text(block, Key::TYPE, "BetaContentBlock");
  for (std::string_view known : kKnownBlockTypes) {
    if (known == type) return;
  }
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The model provider returned a malformed response: an unknown content block type " +
                 pystyle::repr(Json(type)) + ".",
      .class_name = class_name(),
  });
}

// ---- a finished message ----

LMOutput AnthropicLMInvoker::_process_standard_output(const Json& message) const {
  // Every block goes through every processor, and each one checks the type itself. A text block
  // therefore adds its text before its citation, which is the order _postprocess_output relies on
  // when it merges.
  if (!message.is_object()) throw schema::ValidationError(kMessageRecord, "__root__", "Input should be a valid dictionary");
  const Json& content = anthropic_value(message, Key::CONTENT);
  if (!content.is_array()) throw schema::ValidationError(kMessageRecord, Key::CONTENT, "Input should be a valid list");
  LMOutput output;
  for (const Json& block : content) {
    check_block(block);
    _process_text(block, output);
    _process_tool_call(block, output);
    _process_thinking(block, output);
    _process_code_exec(block, output);
    _process_code_exec_result(block, output);
    _process_citations(block, output);
  }
  // Usage is read only after all blocks, and a missing usage object fails the whole message. The
  // merge runs last so that it sees every item.
  _process_analytics(message, output);
  _postprocess_output(output);
  return output;
}

// Empty text adds no item and ends no block. Without a block id, which is the finished-message
// path, no event is made.
EventPtr AnthropicLMInvoker::_process_text(const Json& block, LMOutput& output, const std::string* block_id) const {
  if (block_type(block) != OutputType::TEXT) return nullptr;
  const std::string& text = required_anthropic_text(block, Key::TEXT, "BetaTextBlock");
  if (text.empty()) return nullptr;
  output.add_text(text);
  if (block_id == nullptr) return nullptr;
  return std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::end(*block_id));
}

void AnthropicLMInvoker::_process_tool_call(const Json& block, LMOutput& output) const {
  if (block_type(block) != OutputType::TOOL_USE) return;
  const Json& input = anthropic_value(block, Key::INPUT);
  // With a response schema set, a tool-use block is the schema tool's forced call. Its input
  // becomes the structured output, and its id and name are not required.
  if (response_schema() && pystyle::truthy(*response_schema())) {
    output.add_structured(_extract_structured_output(input));
    return;
  }
  output.add_tool_call(schema::ToolCall({.id = required_anthropic_text(block, Key::ID, "BetaToolUseBlock"),
                                         .name = required_anthropic_text(block, Key::NAME, "BetaToolUseBlock"),
                                         .args = input}));
}

// A thinking block needs its signature, which is kept as the thinking's data. A redacted block
// keeps only its data and emits no end event, because the stream starts no thinking event for it
// either.
EventPtr AnthropicLMInvoker::_process_thinking(const Json& block, LMOutput& output, const std::string* block_id) const {
  const std::string_view type = block_type(block);
  if (type == OutputType::THINKING) {
    output.add_thinking(schema::Thinking{.thinking = required_anthropic_text(block, Key::THINKING, "BetaThinkingBlock"),
                                         .type = std::string(type),
                                         .data = required_anthropic_text(block, Key::SIGNATURE, "BetaThinkingBlock")});
    if (block_id == nullptr) return nullptr;
    return std::make_shared<const schema::ThinkingEvent>(schema::ThinkingEvent::end(*block_id));
  }
  if (type == OutputType::REDACTED_THINKING) {
    output.add_thinking(schema::Thinking{
        .type = std::string(type), .data = required_anthropic_text(block, Key::DATA, "BetaRedactedThinkingBlock")});
  }
  return nullptr;
}

EventPtr AnthropicLMInvoker::_process_code_exec(const Json& block, LMOutput& output, const std::string* block_id) const {
  if (block_type(block) != OutputType::SERVER_TOOL_USE) return nullptr;
  // A web search is a server tool too, but runs no code.
  if (!is_code_execution_tool(required_anthropic_text(block, Key::NAME, "BetaServerToolUseBlock"))) return nullptr;
  // The code is the repr of the tool's input JSON. The id is what a later result block matches
  // through its tool_use_id.
  output.add_code_exec_result(schema::CodeExecResult{
      .id = required_anthropic_text(block, Key::ID, "BetaServerToolUseBlock"),
      .code = pystyle::repr(anthropic_value(block, Key::INPUT)),
  });
  if (block_id == nullptr) return nullptr;
  return std::make_shared<const schema::CodeEvent>(schema::CodeEvent::end(*block_id));
}

// Only bash code-execution results are attached here. The search runs from the newest item
// backwards, and the result joins the first execution with the same id. A result with no matching
// execution, a null content or an empty repr is dropped.
void AnthropicLMInvoker::_process_code_exec_result(const Json& block, LMOutput& output) const {
  if (block_type(block) != OutputType::BASH_CODE_EXECUTION_TOOL_RESULT) return;
  const std::string& tool_use_id = required_anthropic_text(block, Key::TOOL_USE_ID, "BetaBashCodeExecutionToolResultBlock");
  const Json& content = anthropic_value(block, Key::CONTENT);
  if (content.is_null()) return;
  std::string text = pystyle::repr(content);
  if (text.empty()) return;
  for (auto item = output.outputs.rbegin(); item != output.outputs.rend(); ++item) {
    if (item->type != to_string(LMOutputType::CODE_EXEC_RESULT)) continue;
    auto* result = std::get_if<schema::CodeExecResult>(&item->output);
    if (result == nullptr || result->id != tool_use_id) continue;
    // Cleared, so that the execution takes no second result.
    result->id.clear();
    result->output.emplace_back(std::move(text));
    return;
  }
}

// An absent or empty citation list adds nothing. Each citation becomes a chunk of its cited text,
// with every other field except those starting with the encrypted prefix kept as metadata, plus
// the block's full text. For example, {type, cited_text, document_index, encrypted_index} gives
// metadata {type, document_index, output_text}.
void AnthropicLMInvoker::_process_citations(const Json& block, LMOutput& output) const {
  if (block_type(block) != OutputType::TEXT) return;
  const Json& citations = anthropic_value(block, "citations");
  if (citations.is_null() || (citations.is_array() && citations.empty())) return;
  if (!citations.is_array()) throw schema::ValidationError("BetaTextBlock", "citations", "Input should be a valid list");
  const Json& text = anthropic_value(block, Key::TEXT);
  std::vector<vorn_core::Chunk> chunks;
  chunks.reserve(citations.size());
  for (const Json& citation : citations) {
    if (!citation.is_object()) throw schema::ValidationError("BetaTextCitation", "__root__", "Input should be a valid dictionary");
    vorn_core::Chunk chunk;
    chunk.content = required_anthropic_text(citation, Key::CITED_TEXT, "BetaTextCitation");
    Json metadata = Json::object();
    for (const auto& [field, value] : citation.items()) {
      if (field == Key::CITED_TEXT || field.starts_with(Key::ENCRYPTED)) continue;
      metadata[field] = value;
    }
    metadata[Key::OUTPUT_TEXT] = text;
    chunk.metadata = std::move(metadata);
    chunks.push_back(std::move(chunk));
  }
  output.add_citation(std::move(chunks));
}

// The reported input total includes both cache counts. For example, 100 uncached tokens, 40 read
// from cache and 10 written to it give input_tokens 150, cached_tokens 40 and cache_write_tokens
// 10.
void AnthropicLMInvoker::_process_analytics(const Json& message, LMOutput& output) const {
  const Json& usage = anthropic_value(message, "usage");
  if (!usage.is_object()) throw schema::ValidationError(kMessageRecord, "usage", "Input should be a valid dictionary");
  const std::int64_t cache_read = anthropic_token_count(usage, "cache_read_input_tokens", false).value_or(0);
  const std::int64_t cache_write = anthropic_token_count(usage, "cache_creation_input_tokens", false).value_or(0);
  const std::int64_t uncached = *anthropic_token_count(usage, "input_tokens", true);
  std::int64_t thinking_tokens = 0;
  if (const Json& details = anthropic_value(usage, "output_tokens_details"); !details.is_null()) {
    thinking_tokens = anthropic_token_count(details, "thinking_tokens", false).value_or(0);
  }
  // When the output is already marked as having invalid usage, no token record is written and
  // output_tokens is never checked. input_tokens is checked in every case.
  if (!usage_marked_invalid(output)) {
    record_token_usage(output,
                       {.input_tokens = uncached + cache_read + cache_write,
                        .output_tokens = anthropic_token_count(usage, "output_tokens", true),
                        .cached_tokens = cache_read,
                        .cache_write_tokens = cache_write,
                        .thinking_tokens = thinking_tokens},
                       _logger(), model_id());
  }
  // The stop reason is copied even when it is absent, in which case it is null.
  output.finish_details[Key::STOP_REASON] = anthropic_value(message, Key::STOP_REASON);
}

// Merging runs only when a citation exists. Each run of text and citation items becomes one joined
// text followed by that run's citations. For example, [text "A", citation c1, text "B", tool call]
// becomes [text "AB", c1, tool call]. A text item that holds no string counts as any other item.
LMOutput& AnthropicLMInvoker::_postprocess_output(LMOutput& output) {
  bool has_citation = false;
  for (const auto& item : output.outputs) has_citation = has_citation || item.type == to_string(LMOutputType::CITATION);
  if (!has_citation) return output;
  std::vector<LMOutputItem> processed;
  std::vector<LMOutputItem> citation_buffer;
  std::vector<std::string> text_buffer;
  for (auto& item : output.outputs) {
    if (item.type == to_string(LMOutputType::CITATION)) {
      citation_buffer.push_back(std::move(item));
    } else if (item.type == to_string(LMOutputType::TEXT) && std::holds_alternative<std::string>(item.output)) {
      text_buffer.push_back(std::move(std::get<std::string>(item.output)));
    } else {
      _flush_buffers(processed, citation_buffer, text_buffer);
      processed.push_back(std::move(item));
    }
  }
  _flush_buffers(processed, citation_buffer, text_buffer);
  output.outputs = std::move(processed);
  return output;
}

// Text goes out first so that the merged text comes before its citations. Both buffers are emptied
// so the next run starts fresh.
void AnthropicLMInvoker::_flush_buffers(std::vector<LMOutputItem>& processed_outputs,
                                        std::vector<LMOutputItem>& citation_buffer,
                                        std::vector<std::string>& text_buffer) {
  if (!text_buffer.empty()) {
    std::string joined;
    for (const auto& piece : text_buffer) joined += piece;
    processed_outputs.emplace_back(std::string(to_string(LMOutputType::TEXT)), schema::LMOutputData(std::move(joined)));
    text_buffer.clear();
  }
  for (auto& citation : citation_buffer) processed_outputs.push_back(std::move(citation));
  citation_buffer.clear();
}

// ---- a stream ----

boost::asio::awaitable<LMOutput> AnthropicLMInvoker::invoke_on_client(
    provider_clients::anthropic::AsyncAnthropic& client, Json request,
    output_transformer::OutputTransformerChain* streamer, bool stream) {
  // Without streaming, one create call returns the finished message, which is read as a whole.
  if (!stream) {
    Json message = co_await client.beta.messages.create(std::move(request));
    co_return _process_standard_output(message);
  }
  // The check runs before the stream is opened, so a missing streamer sends no streaming request.
  if (streamer == nullptr) {
    throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
  }
  auto events = co_await client.beta.messages.stream(std::move(request));
  LMOutput output;
  // A fresh id is made at each block start, so that block's deltas and its end event share the id.
  std::string block_id;
  // Whether the current block streams code: a server tool use of a code-execution tool.
  // A client tool call's input JSON is no code and is not streamed.
  bool is_code_block = false;
  bool finished = false;
  // The loop runs until the stream gives no more events. Events of a type not handled below emit
  // nothing.
  while (std::optional<Json> event = co_await events.next()) {
    streamer->mark_first_chunk();
    const std::string_view type = block_type(*event);
    EventPtr to_emit;
    if (type == OutputType::CONTENT_BLOCK_DELTA) {
      const Json& delta = anthropic_value(*event, "delta");
      const std::string_view delta_type = block_type(delta);
      if (delta_type == OutputType::TEXT_DELTA) {
        to_emit = std::make_shared<const schema::ResponseEvent>(
            schema::ResponseEvent::content(block_id, std::string(delta_text(delta, "text"))));
      } else if (delta_type == OutputType::THINKING_DELTA) {
        to_emit = std::make_shared<const schema::ThinkingEvent>(
            schema::ThinkingEvent::content(block_id, std::string(delta_text(delta, "thinking"))));
      } else if (delta_type == OutputType::INPUT_JSON_DELTA && is_code_block) {
        to_emit = std::make_shared<const schema::CodeEvent>(
            schema::CodeEvent::content(block_id, std::string(delta_text(delta, "partial_json"))));
      }
    } else if (type == OutputType::CONTENT_BLOCK_START) {
      // The id is replaced before the block is checked, so a block that fails the check still
      // leaves the new id in place.
      block_id = schema::new_block_id();
      const Json& block = anthropic_value(*event, "content_block");
      check_block(block);
      const std::string_view started = block_type(block);
      is_code_block = started == OutputType::SERVER_TOOL_USE &&
                      is_code_execution_tool(required_anthropic_text(block, Key::NAME, "BetaServerToolUseBlock"));
      if (started == OutputType::TEXT) {
        to_emit = std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::start(block_id));
      } else if (started == OutputType::THINKING) {
        to_emit = std::make_shared<const schema::ThinkingEvent>(schema::ThinkingEvent::start(block_id));
      } else if (is_code_block) {
        to_emit = std::make_shared<const schema::CodeEvent>(schema::CodeEvent::start(block_id));
      }
    } else if (type == OutputType::CONTENT_BLOCK_STOP) {
      // The stop event's content_block, the finished block, is what the processors read. A stop
      // event without it throws from check_block.
      const Json& block = anthropic_value(*event, "content_block");
      check_block(block);
      // Only one end event can apply, because the block types differ. The text end is taken first
      // and is replaced by a thinking or code end when one exists.
      to_emit = _process_text(block, output, &block_id);
      _process_tool_call(block, output);
      if (EventPtr ended = _process_thinking(block, output, &block_id)) to_emit = std::move(ended);
      if (EventPtr ended = _process_code_exec(block, output, &block_id)) to_emit = std::move(ended);
      _process_code_exec_result(block, output);
      _process_citations(block, output);
    } else if (type == OutputType::MESSAGE_STOP) {
      // The message_stop event's message supplies the usage. Reaching it is the only thing that
      // marks the stream complete.
      _process_analytics(anthropic_value(*event, "message"), output);
      finished = true;
    }
    if (to_emit) co_await streamer->emit(std::move(to_emit));
  }
  // A stream that ends without message_stop raises APIConnectionError, even when outputs were
  // already collected.
  if (!finished) {
    throw exceptions::APIConnectionError(exceptions::InvokerErrorArgs{
        .message = std::string(ANTHROPIC_STREAM_ENDED_EARLY_MESSAGE),
        .class_name = class_name(),
    });
  }
  // Citation merging runs on the streamed output exactly as on a finished message.
  _postprocess_output(output);
  co_return output;
}

}  // namespace vorn_rizurodez::lm_invoker
