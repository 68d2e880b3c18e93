/*
 * Implements the block switching of StreamingBufferMixin. A switch first lets each of the three
 * flushes look at the open block, and each acts only when the buffer's type is its own, so at most
 * one of them ever does anything. Text and thinking blocks are announced through the caller's
 * OutputTransformerChain and then appended to the LMOutput, while a tool-call block is parsed and
 * appended without any event. Nothing is stored in the mixin: every value read or changed lives in
 * the StreamBuffer that is passed in.
 */
#include "vorn_rizurodez/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <memory>
#include <string>

#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"

namespace vorn_rizurodez::lm_invoker::mixin {

using schema::StreamBufferType;

boost::asio::awaitable<void> StreamingBufferMixin::_switch_buffer(std::string_view type_, schema::StreamBuffer& buffer,
                                                                  schema::LMOutput& output,
                                                                  output_transformer::OutputTransformerChain& streamer) const {
  // A switch to the type already open returns at once, so a text block keeps one id and one start
  // event across all of its deltas.
  if (buffer.type == type_) co_return;
  // At most one flush acts because each one checks the type. The type and id change only after the
  // flush, so the end event still carries the old block's id.
  co_await _flush_thinking_buffer(buffer, output, streamer);
  co_await _flush_text_buffer(buffer, output, streamer);
  _flush_tool_call_buffer(buffer, output);
  buffer.type = std::string(type_);
  buffer.id.clear();
  // Only text and thinking blocks get a fresh id and a start event. For a tool call, a citation or
  // "", the id stays empty.
  if (type_ == StreamBufferType::TEXT) {
    buffer.id = vorn_core::system_random().uuid4();
    co_await streamer.emit(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::start(buffer.id)));
  } else if (type_ == StreamBufferType::THINKING) {
    buffer.id = vorn_core::system_random().uuid4();
    co_await streamer.emit(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::start(buffer.id)));
  }
}

boost::asio::awaitable<void> StreamingBufferMixin::_flush_thinking_buffer(
    schema::StreamBuffer& buffer, schema::LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  // With thinking disabled this emits nothing, adds nothing and leaves buffer.thinking as it is.
  if (!thinking_config_.enabled) co_return;
  // A thinking block that received no text gets no end event here, even though its start event was
  // already emitted.
  if (buffer.type != StreamBufferType::THINKING || buffer.thinking.empty()) co_return;
  co_await streamer.emit(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::end(buffer.id)));
  output.add_thinking(schema::Thinking{.thinking = buffer.thinking});
  buffer.thinking.clear();
}

boost::asio::awaitable<void> StreamingBufferMixin::_flush_text_buffer(
    schema::StreamBuffer& buffer, schema::LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  if (buffer.type != StreamBufferType::TEXT || buffer.text.empty()) co_return;
  co_await streamer.emit(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::end(buffer.id)));
  output.add_text(buffer.text);
  buffer.text.clear();
}

void StreamingBufferMixin::_flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) const {
  if (buffer.type != StreamBufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  // The lookups and the parse all run before add_tool_call and the clear, so a throw at any of
  // them leaves the output unchanged as well as the buffer.
  const auto& function = buffer.tool_call.at(std::string(Key::FUNCTION));
  std::string name = function.at(std::string(Key::FUNCTION_NAME)).get<std::string>();
  std::string arguments = function.at(std::string(Key::FUNCTION_ARGUMENTS)).get<std::string>();
  std::string id = buffer.tool_call.at(std::string(Key::ID)).get<std::string>();
  // One complete JSON text: nothing is repaired or skipped.
  schema::Json args = schema::Json::parse(arguments);
  output.add_tool_call(schema::ToolCall({.id = std::move(id), .name = std::move(name), .args = std::move(args)}));
  buffer.tool_call.clear();
}

}  // namespace vorn_rizurodez::lm_invoker::mixin
