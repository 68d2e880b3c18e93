#pragma once
// Reading replies of the OpenAI Responses interface: a finished Response object becomes one
// `LMOutput`, a streamed reply becomes block and activity events on the output transformer
// chain plus the `LMOutput` of its final event, and failures reported inside a reply or a
// stream become raisable errors.
//
//   OpenAIOutputProcessor processor(invoker, output_hooks, streaming_hooks);   // the invoker's own lists
//   LMOutput output = processor._process_standard_output(response_json);
//
//   auto events = co_await client.responses.create_stream(request);
//   StreamEventSource source = [&events](StreamEvent& event) { return events.next(event); };
//   LMOutput streamed = co_await processor._process_streaming_output(source, *streamer);
//
// The processor reads the invoker's public state as it is at each call (`tools()`,
// `thinking()`, `response_schema()`) and the hook lists it was given; it keeps references
// to all three, so they must outlive it, and it must outlive its coroutines. Build it into a named variable
// before a `co_await` (a temporary inside the awaited expression trips the g++ 12 fault).
//
// Replies are read as JSON. `_get_value` is the tolerant read (an absent key, or a value
// that is no map, reads as null); members the reply must carry (a function call's
// `call_id`, a reasoning item's `id`, ...) raise `schema::ValidationError` when absent or of
// the wrong type, as a reply that does not fit its record does. Text members that must
// decode and do not (call arguments that are no JSON object, an image result that is no
// base64, a code-interpreter image that is no base64 data URL) raise
// `exceptions::InvokerRuntimeError` naming the member, with the decoder's error as its cause:
// the class the error translation makes of a reply it cannot read. Usage counts the provider
// omits count as 0.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/openai/stream_event.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace vorn_rizurodez::output_transformer {
class OutputTransformerChain;
}
namespace provider_clients::openai {
struct ResponseReply;
}

namespace vorn_rizurodez::lm_invoker {

using Json = nlohmann::ordered_json;

// Called once per item of a Responses result, in item order, after the built-in processing
// of that item and before usage and finish details are set; it may add to the output.
using OutputHooks = std::function<void(const Json& item, schema::LMOutput& output)>;
// Awaited once per streamed event, in order, after the built-in handling of that event.
using StreamingHooks =
    std::function<boost::asio::awaitable<void>(const Json& event, output_transformer::OutputTransformerChain& streamer)>;

// Makes the block event for one streamed event: start and end events take the block id
// only, content events the block id and the event's delta.
using BlockEventFactory = output_transformer::EventPtr (*)(const std::string& block_id, const std::string& delta);
using StreamTypeMap = std::array<std::pair<std::string_view, BlockEventFactory>, 3>;

namespace openai_output_detail {
output_transformer::EventPtr response_start(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr thinking_start(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr code_start(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr response_content(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr thinking_content(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr code_content(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr response_end(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr thinking_end(const std::string& block_id, const std::string& delta);
output_transformer::EventPtr code_end(const std::string& block_id, const std::string& delta);
}  // namespace openai_output_detail

// A block begins: a fresh block id is drawn.
inline constexpr StreamTypeMap STREAM_DATA_START_TYPE_MAP{{
    {openai_schema::OutputType::TEXT_ADDED, &openai_output_detail::response_start},
    {openai_schema::OutputType::REASONING_ADDED, &openai_output_detail::thinking_start},
    {openai_schema::OutputType::CODE_INTERPRETER_CALL_IN_PROGRESS, &openai_output_detail::code_start},
}};
// A piece of the current block's text arrives.
inline constexpr StreamTypeMap STREAM_DATA_CONTENT_TYPE_MAP{{
    {openai_schema::OutputType::TEXT_DELTA, &openai_output_detail::response_content},
    {openai_schema::OutputType::REASONING_DELTA, &openai_output_detail::thinking_content},
    {openai_schema::OutputType::CODE_INTERPRETER_CALL_DELTA, &openai_output_detail::code_content},
}};
// The current block ends.
inline constexpr StreamTypeMap STREAM_DATA_END_TYPE_MAP{{
    {openai_schema::OutputType::TEXT_DONE, &openai_output_detail::response_end},
    {openai_schema::OutputType::REASONING_DONE, &openai_output_detail::thinking_end},
    {openai_schema::OutputType::CODE_INTERPRETER_CALL_DONE, &openai_output_detail::code_end},
}};

// The factory a map holds for an event type, or nullptr.
inline BlockEventFactory find_block_event_factory(const StreamTypeMap& map, std::string_view type) {
  for (const auto& [key, factory] : map) {
    if (key == type) return factory;
  }
  return nullptr;
}

// The events of one streamed reply: the next event, or nothing once the reply has ended.
// Over the client: `[&events] { return events.next(); }`.
using ResponseEventSource = std::function<boost::asio::awaitable<std::optional<Json>>()>;
// The same read into a reused event, false once the reply has ended; delta events are then
// never built as JSON unless a streaming hook asks for them. Over the client:
// `[&events](StreamEvent& event) { return events.next(event); }`.
using StreamEvent = provider_clients::openai::StreamEvent;
using StreamEventSource = std::function<boost::asio::awaitable<bool>(StreamEvent&)>;
// Reads an event the source holds already, without waiting: true when `event` was filled,
// false when the source must be awaited. Over the client:
// `[&events](StreamEvent& event) { return events.take_ready(event); }`.
using ReadyStreamEventSource = std::function<bool(StreamEvent&)>;

// The message of the error raised when a stream ends before its final event.
inline constexpr std::string_view OPENAI_STREAM_ENDED_EARLY_MESSAGE =
    "The response stream ended before the provider sent its final event. Please try again later.";

class OpenAIOutputProcessor {
 public:
  OpenAIOutputProcessor(const BaseLMInvoker& invoker, const std::vector<OutputHooks>& output_hooks,
                        const std::vector<StreamingHooks>& streaming_hooks,
                        vorn_core::RandomSource& random = vorn_core::system_random())
      : invoker_(invoker), output_hooks_(output_hooks), streaming_hooks_(streaming_hooks), random_(random) {}

  // ---- a finished reply ----

  // The output of a non-streamed result: the embedded-error check, then the component pass.
  schema::LMOutput _process_standard_output(const Json& response) const;
  // The output of a reply read without its JSON (provider_clients/openai/response_reply.hpp):
  // the output `_process_standard_output` makes of the same reply's JSON. For a processor
  // without output hooks (they take each item's JSON) and a reply whose status is not
  // "failed" (its error is read from the JSON). The reply's texts are moved out.
  schema::LMOutput _process_read_reply(provider_clients::openai::ResponseReply& reply) const;
  // Every item of the result's "output" through the seven processors and the output hooks,
  // then usage and finish details. Throws ValidationError when "output" is not a list.
  void _process_output_components(const Json& response, schema::LMOutput& output) const;

  // Message text parts (structured output when a response schema is set) and refusals.
  void _process_texts(const Json& item, schema::LMOutput& output) const;
  // The generated image of an image-generation call (none when the call produced none).
  void _process_attachments(const Json& item, schema::LMOutput& output) const;
  // A function call, when the invoker has tools: id from "call_id", arguments parsed strictly
  // into a JSON object.
  void _process_tool_calls(const Json& item, schema::LMOutput& output) const;
  // The non-empty summary texts of a reasoning item, when thinking is enabled.
  void _process_thinkings(const Json& item, schema::LMOutput& output) const;
  void _process_mcp_calls(const Json& item, schema::LMOutput& output) const;
  // Logs and images of a code-interpreter call, in order.
  void _process_code_exec_results(const Json& item, schema::LMOutput& output) const;
  // One citation per annotation of each text part: content the annotation's "type", metadata
  // the whole annotation.
  void _process_citations(const Json& item, schema::LMOutput& output) const;
  // Token usage (left unset when the result carries none) and finish details
  // {"status": ..., "incomplete_details": {"reason": ...}}.
  void _process_analytics(const Json& response, schema::LMOutput& output) const;

  // ---- a streamed reply ----

  // Reads the stream to its end: "error" and "response.failed" raise the embedded error;
  // block events go out through the three maps, finished web-search, MCP listing and MCP
  // call items as activities; the streaming hooks are awaited after each event. Returns the
  // output of the "response.completed" or "response.incomplete" event; a stream that ends
  // without either raises exceptions::APIConnectionError (retryable).
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      StreamEventSource response, output_transformer::OutputTransformerChain& streamer) const;
  // The same, taking each event from `ready` while it has one and awaiting `response` only
  // when it has none: a burst of events read at once costs no coroutine per event.
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      StreamEventSource response, ReadyStreamEventSource ready,
      output_transformer::OutputTransformerChain& streamer) const;
  // The same over events that are JSON objects already.
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      ResponseEventSource response, output_transformer::OutputTransformerChain& streamer) const;
  // Emits the activity of a finished item; nothing for other items.
  boost::asio::awaitable<void> _process_stream_activity(const Json& item,
                                                        output_transformer::OutputTransformerChain& streamer) const;

  // ---- value access and embedded errors ----

  // Throws the embedded error when the result's "status" is "failed".
  void _raise_for_embedded_error(const Json& response) const;
  // The raisable error of an error payload or an "error" event: its "message", "code" and
  // "status_code", no body.
  static exceptions::RawProviderError _build_embedded_error(const Json& error);
  // The value under `key` of a map; null when `object` is no map or has no such key.
  static const Json& _get_value(const Json& object, std::string_view key);

 private:
  const BaseLMInvoker& invoker_;
  const std::vector<OutputHooks>& output_hooks_;
  const std::vector<StreamingHooks>& streaming_hooks_;
  vorn_core::RandomSource& random_;
};

}  // namespace vorn_rizurodez::lm_invoker
