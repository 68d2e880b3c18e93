#pragma once
// Cuts a provider's stream of small deltas into blocks: each text and thinking block is
// announced to the caller with a start and an end event under one fresh id, and each
// finished block (text, thinking, or one tool call) is moved into the output being built.
//
//   class AcmeInvoker : public BaseLMInvoker, private StreamingBufferMixin {
//     AcmeInvoker(...) : BaseLMInvoker(...), StreamingBufferMixin(thinking) {}
//     ...
//     StreamBuffer buffer;                                         // one per streamed call
//     co_await _switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);   // start event
//     co_await streamer.emit(ResponseEvent::content(buffer.id, delta));           // the host's own
//     buffer.text += delta;
//     co_await _switch_buffer("", buffer, output, streamer);       // end event, text item added
//   };
//
// The mixin keeps no state of its own: everything of a streamed call lives in that call's
// StreamBuffer. It only reads the host's thinking configuration, at the time of each
// flush, through the reference given at construction.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/stream_buffer.hpp"

namespace vorn_rizurodez::lm_invoker::mixin {

// The keys a streamed tool call is kept under in `StreamBuffer::tool_call`:
//   {"id": "...", "function": {"name": "...", "arguments": "<JSON object text>"}}
struct Key {
  Key() = delete;
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_NAME = "name";
  static constexpr std::string_view FUNCTION_ARGUMENTS = "arguments";
};

class StreamingBufferMixin {
 public:
  // `thinking` is the host invoker's configuration; it must outlive the mixin.
  explicit StreamingBufferMixin(const schema::ThinkingConfig& thinking) : thinking_config_(thinking) {}

  // Closes the open block (moving it into `output`) and opens one of `type_`: a text or
  // thinking block gets a fresh id and its start event; any other type (tool call,
  // citation, "") gets an empty id and no event. Switching to the open type does nothing.
  boost::asio::awaitable<void> _switch_buffer(std::string_view type_, schema::StreamBuffer& buffer,
                                              schema::LMOutput& output,
                                              output_transformer::OutputTransformerChain& streamer) const;
  // When thinking is enabled and a thinking block holds text: its end event, then one
  // Thinking item; the buffer's thinking text is emptied.
  boost::asio::awaitable<void> _flush_thinking_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                      output_transformer::OutputTransformerChain& streamer) const;
  // When a text block holds text: its end event, then one text item; the text is emptied.
  boost::asio::awaitable<void> _flush_text_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                  output_transformer::OutputTransformerChain& streamer) const;
  // When a tool-call block holds a call: one ToolCall item, then the map is emptied in
  // place. The arguments must be one complete JSON object: malformed or empty text throws
  // the JSON parse error, any other JSON value the record's ValidationError, a missing key
  // or a value of the wrong kind the JSON lookup error; the buffer is then left as it was.
  void _flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) const;

 private:
  const schema::ThinkingConfig& thinking_config_;
};

}  // namespace vorn_rizurodez::lm_invoker::mixin
