#pragma once
// A live conversation with an OpenAI realtime model (beta), over OpenAI's realtime
// WebSocket interface.
//
//   OpenAIRealtimeSession session({.model_name = "gpt-realtime"});   // key from OPENAI_API_KEY
//   co_await session.start({microphone, keyboard}, {speaker});
//
// Typed text goes to the model as a user message followed by a request for a response;
// audio chunks are appended to the server's input audio buffer (the server's voice
// detection decides when to answer). The model's speech arrives as output audio events,
// its transcript as output text events, and each finished response as a text-complete
// activity event. When the server ends the stream the conversation ends too.
//
// The conversation ends by a cancellation (operation_aborted) that leaves `start`, after
// "Conversation ended successfully." is logged: a termination activity event on the input
// queue, the end of the server's stream, or a cancellation of the caller.
//
// Audio: the input streamers produce 16 kHz PCM, and the interface takes PCM at 24 kHz
// only, so PCM input is resampled to 24 kHz on its way (unless `config` names another input
// format, which then passes unchanged). Output PCM is 24 kHz already and passes unchanged.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/realtime_session/openai_realtime_connection.hpp"
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"
#include "vorn_rizurodez/realtime_session/websocket_realtime_session.hpp"

namespace vorn_rizurodez::realtime_session {

namespace openai_realtime {

// Keys and values of the exchange; code names them through these holders.
struct Key {
  static constexpr const char* CONTENT = "content";
  static constexpr const char* INPUT_TEXT = "input_text";
  static constexpr const char* MODALITIES = "modalities";
  static constexpr const char* ROLE = "role";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TYPE = "type";
};

struct InputType {
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* USER = "user";
};

// The server events the receiver acts on.
struct OutputType {
  static constexpr const char* OUTPUT_AUDIO = "response.output_audio.delta";
  static constexpr const char* OUTPUT_TEXT = "response.output_audio_transcript.delta";
  static constexpr const char* TEXT_DONE = "response.done";
};

// The only rate at which the interface takes and gives PCM audio.
inline constexpr int PCM_SAMPLE_RATE = 24000;

}  // namespace openai_realtime

// {"type": "realtime"}: every session starts from a copy.
const Json& DEFAULT_REALTIME_SESSION_CONFIG();

class OpenAIRealtimeOrchestrator : public WebSocketRealtimeOrchestrator {
 public:
  // `input_resampler`: converts PCM input to the interface's rate; absent, audio passes unchanged.
  OpenAIRealtimeOrchestrator(std::shared_ptr<OpenAIRealtimeConnection> connection, Parts parts,
                             std::optional<PcmResampler> input_resampler);

  std::shared_ptr<OpenAIRealtimeConnection> connection;

 protected:
  RealtimeSocket& _socket() override;
  boost::asio::awaitable<void> _send_input(const RealtimeEvent& event) override;
  std::optional<Json> _read_server_message(const vorn_net::WebSocketMessage& message) override;
  boost::asio::awaitable<void> _process_model_output(const std::string& event_type, const Json& event) override;

 private:
  std::optional<PcmResampler> input_resampler_;
  std::string resampled_;  // reused between chunks
};

class OpenAIRealtimeSession : public WebSocketRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;        // empty or absent: OPENAI_API_KEY
    std::optional<Json> config;                // merged over DEFAULT_REALTIME_SESSION_CONFIG, one level
    std::optional<vorn_core::RetryConfig> retry_config;
    std::string base_url = OPENAI_REALTIME_BASE_URL;
    std::size_t max_message_bytes = std::size_t{16} << 20;  // larger server messages fail the read
  };

  // Logs the beta notice; raises RizurodezValueError when no key is found and
  // RizurodezTypeError when `config` is neither absent, null nor a map.
  explicit OpenAIRealtimeSession(Options options);

 protected:
  Endpoint _endpoint() const override;
  // Sends the session update, then makes the orchestrator (with the input resampler).
  boost::asio::awaitable<std::shared_ptr<RealtimeOrchestrator>> _open_conversation(
      std::shared_ptr<RealtimeSocket> socket, RealtimeOrchestrator::Parts parts) override;

 private:
  // True unless `config` sets an input audio format other than PCM.
  bool takes_pcm_input() const;
};

}  // namespace vorn_rizurodez::realtime_session
