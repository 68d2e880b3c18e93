/*
 * Hand-encodes protobuf frames for a fake Pipecat agent and serves them over a loopback WebSocket.
 * Each static builder writes a member message's fields, then wraps them in one length-delimited
 * field of the outer Frame. The server handler, on_audio and received share State through a
 * shared_ptr under its mutex.
 */
#include "support/pipecat_agent_fake.hpp"

namespace vorn_test {

namespace {

// Base-128 varint with the low seven bits first and the high bit marking more bytes: 300 becomes
// 0xAC then 0x02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// One field: key byte (number * 8 + wire type) and its value.
void put_varint_field(std::string& out, int number, std::uint64_t value) {
  // Wire type 0 adds nothing to number * 8, and the key is a single byte.
  out.push_back(static_cast<char>(number * 8));
  put_varint(out, value);
}

void put_bytes_field(std::string& out, int number, const std::string& bytes) {
  // Wire type 2: the length as a varint, then the bytes themselves.
  out.push_back(static_cast<char>(number * 8 + 2));
  put_varint(out, bytes.size());
  out += bytes;
}

// A Frame with one member (its field number) holding `body`.
FakeWsMessage frame_of(int member, const std::string& body) {
  std::string frame;
  put_bytes_field(frame, member, body);
  return FakeWsMessage{.is_text = false, .data = std::move(frame)};
}

}  // namespace

PipecatAgentFake::PipecatAgentFake(std::vector<FakeWsMessage> greeting) {
  server_.on_websocket(
      "/ws",
      [state = state_](const FakeWsMessage& message) -> std::vector<FakeWsMessage> {
        if (message.is_text) return {};
        std::lock_guard lock(state->mutex);
        state->received.push_back(message.data);
        auto found = state->replies.find(static_cast<int>(state->received.size()));
        return found == state->replies.end() ? std::vector<FakeWsMessage>{} : found->second;
      },
      std::move(greeting));
}

void PipecatAgentFake::on_audio(int nth, std::vector<FakeWsMessage> messages) {
  std::lock_guard lock(state_->mutex);
  // Appends, so scripting the same nth twice sends both lists in call order.
  auto& replies = state_->replies[nth];
  for (auto& message : messages) replies.push_back(std::move(message));
}

std::vector<std::string> PipecatAgentFake::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

FakeWsMessage PipecatAgentFake::text_frame(const std::string& text) {
  std::string body;
  put_bytes_field(body, 3, text);
  return frame_of(1, body);
}

FakeWsMessage PipecatAgentFake::transcription_frame(const std::string& text, const std::string& user_id) {
  std::string body;
  put_varint_field(body, 1, 7);
  put_bytes_field(body, 3, text);
  put_bytes_field(body, 4, user_id);
  put_bytes_field(body, 5, "2026-12-17T10:00:00Z");
  return frame_of(3, body);
}

FakeWsMessage PipecatAgentFake::message_frame(const std::string& data) {
  std::string body;
  put_bytes_field(body, 1, data);
  return frame_of(4, body);
}

FakeWsMessage PipecatAgentFake::interruption_frame() { return frame_of(5, ""); }

FakeWsMessage PipecatAgentFake::audio_frame(const std::string& pcm, std::uint32_t sample_rate, std::uint32_t num_channels,
                                            std::optional<std::uint64_t> pts) {
  std::string body;
  put_bytes_field(body, 2, "agent-audio");
  put_bytes_field(body, 3, pcm);
  // A zero rate or channel count leaves the field out, as protobuf does for default values.
  if (sample_rate != 0) put_varint_field(body, 4, sample_rate);
  if (num_channels != 0) put_varint_field(body, 5, num_channels);
  if (pts) put_varint_field(body, 6, *pts);
  return frame_of(2, body);
}

// A zero-length binary message, which decodes as a Frame with no member set.
FakeWsMessage PipecatAgentFake::empty_frame() { return FakeWsMessage{.is_text = false, .data = ""}; }

FakeWsMessage PipecatAgentFake::raw(std::string bytes) { return FakeWsMessage{.is_text = false, .data = std::move(bytes)}; }

FakeWsMessage PipecatAgentFake::text_message(std::string text) {
  return FakeWsMessage{.is_text = true, .data = std::move(text)};
}

FakeWsMessage PipecatAgentFake::close() { return FakeWsMessage{.close = true}; }

}  // namespace vorn_test
