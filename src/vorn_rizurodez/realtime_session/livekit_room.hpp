#pragma once
// The LiveKit room as the LiveKit session uses it: an interface of our own, which the
// application implements over its LiveKit client (WebRTC media is outside this library).
//
//   class MyRoom : public LiveKitRoom { ... };               // connect, publish, handlers
//   LiveKitRealtimeSession session({.url = "wss://my.livekit.cloud",
//                                   .room_factory = [] { return std::make_shared<MyRoom>(); }});
//
// The session connects a new room per conversation with a token it mints, publishes a
// microphone track fed by an audio source, and registers two handlers: one called for
// every subscribed remote track, one for every text stream of a topic. Handlers are called
// on the conversation's executor (post to it from other threads).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vorn_rizurodez::realtime_session {

// Raw 16-bit PCM with its format.
struct LiveKitAudioFrame {
  std::string data;
  int sample_rate = 0;
  int num_channels = 1;
  int samples_per_channel = 0;
  double duration = 0.0;  // seconds
};

// Frames captured here go to the published track.
class LiveKitAudioSource {
 public:
  virtual ~LiveKitAudioSource() = default;
  virtual boost::asio::awaitable<void> capture_frame(LiveKitAudioFrame frame) = 0;
};

// The frames of a subscribed audio track, until the track ends.
class LiveKitAudioStream {
 public:
  virtual ~LiveKitAudioStream() = default;
  virtual boost::asio::awaitable<std::optional<LiveKitAudioFrame>> next_frame() = 0;
};

enum class LiveKitTrackKind { AUDIO, VIDEO };

// A remote track the room subscribed to.
class LiveKitRemoteTrack {
 public:
  virtual ~LiveKitRemoteTrack() = default;
  virtual LiveKitTrackKind kind() const = 0;
  // The track's audio frames (audio tracks only).
  virtual std::shared_ptr<LiveKitAudioStream> open_audio_stream() = 0;
};

// One incoming text stream: its attributes and its chunks.
class LiveKitTextStreamReader {
 public:
  virtual ~LiveKitTextStreamReader() = default;
  virtual std::map<std::string, std::string> attributes() const = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

class LiveKitRoom {
 public:
  using TrackHandler = std::function<void(std::shared_ptr<LiveKitRemoteTrack> track, std::string participant_identity)>;
  using TextStreamHandler =
      std::function<void(std::shared_ptr<LiveKitTextStreamReader> reader, std::string participant_identity)>;

  virtual ~LiveKitRoom() = default;
  // Joins the room the token names, as the token's identity; throws on failure.
  virtual boost::asio::awaitable<void> connect(std::string url, std::string token) = 0;
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual std::string local_identity() const = 0;
  // A source of 16-bit PCM at that rate and channel count, and its publication as a
  // microphone track of that name.
  virtual std::shared_ptr<LiveKitAudioSource> create_audio_source(int sample_rate, int num_channels) = 0;
  virtual boost::asio::awaitable<void> publish_microphone_track(std::string name,
                                                                std::shared_ptr<LiveKitAudioSource> source) = 0;
  virtual void on_track_subscribed(TrackHandler handler) = 0;
  virtual void register_text_stream_handler(std::string topic, TextStreamHandler handler) = 0;
};

}  // namespace vorn_rizurodez::realtime_session
