#pragma once
// A live conversation through a LiveKit room (beta): the session joins the room as one
// participant with an access token it mints (HS256, signed with the API secret),
// publishes the input audio as a microphone track, and turns what the remote agent
// publishes (audio tracks, "lk.transcription" text streams) into output events.
//
//   LiveKitRealtimeSession session({.url = "wss://my.livekit.cloud",       // key and secret from
//                                   .room_factory = make_my_room});         // LIVEKIT_API_KEY/_SECRET
//   co_await session.start({microphone}, {speaker});
//
// The room is the application's implementation of `LiveKitRoom` (livekit_room.hpp). Agent
// audio is gated (near-silent and clipped frames are dropped) and brought to 24 kHz mono
// with one streaming resampler per track; transcription chunks become input text (the
// session's own identity) or output text (anyone else, followed by a text-complete
// activity when the stream ends); final segments repeat the partial ones and are skipped.
//
// A termination activity event on the input queue ends the conversation: the room is left,
// "Conversation ended successfully." logged, and `start` returns. A cancellation by the
// caller leaves the room too, and leaves `start` as a cancellation.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/realtime_session/livekit_room.hpp"
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"

namespace vorn_rizurodez::realtime_session {

class PcmResampler;

namespace livekit_realtime {

// The room vocabulary.
struct Key {
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view LK_TRANSCRIPTION = "lk.transcription";
  static constexpr std::string_view LK_TRANSCRIPTION_FINAL = "lk.transcription_final";
  static constexpr std::string_view TRACK_SUBSCRIBED = "track_subscribed";
  static constexpr std::string_view TRUE = "true";
};

}  // namespace livekit_realtime

inline constexpr double PCM16_MAX_ABS_VALUE = 32768.0;

class LiveKitRealtimeOrchestrator : public RealtimeOrchestrator {
 public:
  LiveKitRealtimeOrchestrator(std::shared_ptr<LiveKitRoom> room, Parts parts);

  // Publishes the input track and registers the output handlers, then runs the
  // conversation (RealtimeOrchestrator::start).
  boost::asio::awaitable<void> start();

  // A frame is noise when it is empty, has no duration, is quieter than the RMS threshold,
  // or has more than the allowed share of near-full-scale samples.
  static bool _is_noise_audio(const LiveKitAudioFrame& frame);

  std::shared_ptr<LiveKitRoom> room;

  // True once the sender took a termination event: the conversation's own end.
  bool is_terminated() const noexcept { return is_terminated_; }

 protected:
  boost::asio::awaitable<void> _send_model_input() override;
  // The room's handlers start the output work; there is nothing to read here.
  boost::asio::awaitable<void> _receive_model_output() override;
  // Every event to every output streamer, nothing filtered.
  boost::asio::awaitable<void> _stream_output() override;

 private:
  boost::asio::awaitable<void> _setup_room();
  void _on_audio_output(std::shared_ptr<LiveKitRemoteTrack> track);
  void _on_text_output(std::shared_ptr<LiveKitTextStreamReader> reader, std::string participant_identity);
  static boost::asio::awaitable<void> _process_audio_output(std::shared_ptr<LiveKitRealtimeOrchestrator> self,
                                                            std::shared_ptr<LiveKitAudioStream> stream);
  static boost::asio::awaitable<void> _process_text_output(std::shared_ptr<LiveKitRealtimeOrchestrator> self,
                                                           std::shared_ptr<LiveKitTextStreamReader> reader,
                                                           std::string identity);

  std::shared_ptr<LiveKitAudioSource> _audio_source;
  std::string pending_input_byte_;  // an odd trailing byte, carried to the next chunk
  bool is_terminated_ = false;
};

class LiveKitRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string url;
    std::optional<std::string> api_key;     // empty or absent: LIVEKIT_API_KEY
    std::optional<std::string> api_secret;  // empty or absent: LIVEKIT_API_SECRET
    std::optional<std::string> room_name;   // empty or absent: a new UUID
    std::optional<std::string> identity;    // empty or absent: a new UUID
    std::optional<vorn_core::RetryConfig> retry_config;
    // Makes an unconnected room for each conversation (required).
    std::function<std::shared_ptr<LiveKitRoom>()> room_factory;
  };

  // Logs the beta notice; RizurodezValueError for a missing key, secret or room factory.
  explicit LiveKitRealtimeSession(Options options);

  // A new access token: identity, the join grant for the session's room, signed HS256.
  std::string _generate_token() const;

  std::string url;
  std::string api_key;
  std::string room_name;
  std::string identity;
  // The wall clock of the tokens; tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

 protected:
  boost::asio::awaitable<void> _start(const InputStreamers& input_streamers, const OutputStreamers& output_streamers,
                                      std::shared_ptr<RealtimeState> state) override;

 private:
  std::string api_secret_;
  std::function<std::shared_ptr<LiveKitRoom>()> room_factory_;
};

}  // namespace vorn_rizurodez::realtime_session
