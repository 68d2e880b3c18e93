#pragma once
// A live conversation with a Pipecat agent (beta), as protobuf frames over the agent's
// WebSocket: one `pipecat.Frame` per binary message, in both directions (the schema is
// protocol/frames.proto).
//
//   PipecatRealtimeSession session({.websocket_url = "ws://localhost:8765/ws"});
//   co_await session.start({microphone}, {speaker});
//
// Input audio (16 kHz mono PCM) goes out as audio frames; typed text and images are not
// supported by the agent's interface and are skipped with a warning. The agent's audio
// frames become output audio at 24 kHz mono (resampled, then mixed down, when the agent
// sends another format), its text and message frames output text, its transcription
// frames input text (what the user said). An interruption frame sets the shared
// interruption flag: output queued before it is dropped until the interruption activity
// reaches the output streamers.
//
// The conversation ends by a cancellation (operation_aborted) that leaves `start`, after
// "Conversation ended successfully." is logged: a termination activity event on the input
// queue, the end of the agent's stream, or a cancellation of the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"

namespace vorn_rizurodez::realtime_session {

class RealtimeSocket;

// The largest message accepted from the agent.
inline constexpr std::size_t PIPECAT_MAX_FRAME_SIZE = 16777216;

namespace pipecat_realtime {

// Defines valid output frame types in Pipecat Realtime Session: the member names of the
// frame's oneof.
struct OutputType {
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view INTERRUPTION = "interruption";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TRANSCRIPTION = "transcription";
};

// The binary message that carries one input audio chunk: a frame whose audio member holds
// the bytes at 16 kHz, one channel.
std::string encode_input_audio_frame(std::string_view pcm);

}  // namespace pipecat_realtime

class PipecatRealtimeOrchestrator : public RealtimeOrchestrator {
 public:
  PipecatRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> ws, Parts parts);

  // 16-bit PCM at the given rate and channel count (0 for either: 24 kHz, mono) as 16-bit
  // mono PCM at 24 kHz: resampled first, then mixed down; unchanged when already so. Nothing
  // (with a warning) for a channel count other than 1 or 2, or for a rate no audio has
  // (`PcmResampler::is_audio_rate`; the warning of a malformed frame).
  // A trailing partial sample frame is dropped on the conversion path.
  std::optional<std::string> _convert_output_audio(std::string_view audio, std::uint32_t sample_rate,
                                                   std::uint32_t num_channels) const;

  std::shared_ptr<RealtimeSocket> ws;

 protected:
  boost::asio::awaitable<void> _send_model_input() override;
  boost::asio::awaitable<void> _receive_model_output() override;

 private:
  // Handles one binary message of the agent.
  boost::asio::awaitable<void> _process_model_output(std::string_view message);
};

class PipecatRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string websocket_url;
    std::optional<vorn_core::RetryConfig> retry_config;
    std::size_t max_message_bytes = PIPECAT_MAX_FRAME_SIZE;
  };

  // Logs the beta notice. The URL is checked when a conversation starts.
  explicit PipecatRealtimeSession(Options options);

  std::string websocket_url;
  std::size_t max_message_bytes;

 protected:
  boost::asio::awaitable<void> _start(const InputStreamers& input_streamers, const OutputStreamers& output_streamers,
                                      std::shared_ptr<RealtimeState> state) override;
};

}  // namespace vorn_rizurodez::realtime_session
