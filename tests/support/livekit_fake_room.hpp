/*
 * Implements LiveKitRoom in memory. Connects, disconnects, published tracks and text topics are
 * recorded in public fields, and audio given to a source from create_audio_source lands in
 * captured_frames. Scripted tracks and text streams wait until register_text_stream_handler runs,
 * which posts a delivery to the executor that connect captured. So connect must run before that
 * registration, and on_track_subscribed must too when tracks are scripted. The room must be owned
 * by a shared pointer, since sources and deliveries call shared_from_this.
 */
#pragma once
// A LiveKit room for tests: records what the session does with it and, once the session has
// registered its handlers, delivers the scripted remote audio tracks and text streams on
// the conversation's executor.
//
//   auto room = std::make_shared<vorn_test::FakeLiveKitRoom>("user-1");
//   room->script_audio_track({frame_a, frame_b});
//   room->script_text_stream("agent-1", {{"lk.transcription_final", "false"}}, {"Hel", "lo"});
//   LiveKitRealtimeSession session({..., .room_factory = [room] { return room; }});
//   room->captured_frames();   // what the session's audio source took

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn_rizurodez/realtime_session/livekit_room.hpp"

namespace vorn_test {

using vorn_rizurodez::realtime_session::LiveKitAudioFrame;

class FakeLiveKitRoom : public vorn_rizurodez::realtime_session::LiveKitRoom,
                        public std::enable_shared_from_this<FakeLiveKitRoom> {
 public:
  explicit FakeLiveKitRoom(std::string local_identity) : identity_(std::move(local_identity)) {}

  // Every stream opened on the track plays these frames. is_video makes the track report VIDEO
  // while it still yields these frames.
  void script_audio_track(std::vector<LiveKitAudioFrame> frames, bool is_video = false) {
    tracks_.push_back({std::move(frames), is_video});
  }
  // The sender is passed to the text handler as the stream's origin. The attributes and chunks are
  // what the reader returns.
  void script_text_stream(std::string sender, std::map<std::string, std::string> attributes,
                          std::vector<std::string> chunks) {
    texts_.push_back({std::move(sender), std::move(attributes), std::move(chunks)});
  }
  bool fail_connect = false;

  // ---- what happened ----
  std::vector<std::pair<std::string, std::string>> connects;  // url, token
  int disconnects = 0;
  std::vector<std::string> published_tracks;
  std::vector<std::string> text_topics;
  // Copied out under the mutex, since sources append to it.
  std::vector<LiveKitAudioFrame> captured_frames() const {
    std::lock_guard lock(mutex_);
    return captured_;
  }

  // ---- the room ----
  boost::asio::awaitable<void> connect(std::string url, std::string token) override {
    // The executor of the connecting coroutine is kept for the later delivery.
    executor_ = co_await boost::asio::this_coro::executor;
    // Recorded before the failure check, so a refused attempt still appears in connects.
    connects.emplace_back(std::move(url), std::move(token));
    if (fail_connect) throw std::runtime_error("connection refused");
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }
  std::string local_identity() const override { return identity_; }
  // The sample rate and channel count are ignored. Each source keeps the room alive while it
  // exists.
  std::shared_ptr<vorn_rizurodez::realtime_session::LiveKitAudioSource> create_audio_source(int, int) override {
    return std::make_shared<Source>(shared_from_this());
  }
  boost::asio::awaitable<void> publish_microphone_track(
      std::string name, std::shared_ptr<vorn_rizurodez::realtime_session::LiveKitAudioSource>) override {
    published_tracks.push_back(std::move(name));
    co_return;
  }
  void on_track_subscribed(TrackHandler handler) override { track_handler_ = std::move(handler); }
  // Each registration posts a delivery and replaces the previous handler. With two topics, every
  // scripted item is delivered twice, both times to the last handler.
  void register_text_stream_handler(std::string topic, TextStreamHandler handler) override {
    text_topics.push_back(std::move(topic));
    text_handler_ = std::move(handler);
    // Both handlers are in: deliver what was scripted, as a room does once media flows.
    boost::asio::post(executor_, [self = shared_from_this()] { self->deliver(); });
  }

 private:
  struct ScriptedTrack {
    std::vector<LiveKitAudioFrame> frames;
    bool is_video = false;
  };
  struct ScriptedText {
    std::string sender;
    std::map<std::string, std::string> attributes;
    std::vector<std::string> chunks;
  };
  // Appends each captured frame to the room's list under the room's mutex.
  class Source : public vorn_rizurodez::realtime_session::LiveKitAudioSource {
   public:
    explicit Source(std::shared_ptr<FakeLiveKitRoom> room) : room_(std::move(room)) {}
    boost::asio::awaitable<void> capture_frame(LiveKitAudioFrame frame) override {
      std::lock_guard lock(room_->mutex_);
      room_->captured_.push_back(std::move(frame));
      co_return;
    }

   private:
    std::shared_ptr<FakeLiveKitRoom> room_;
  };
  class Stream : public vorn_rizurodez::realtime_session::LiveKitAudioStream {
   public:
    explicit Stream(std::vector<LiveKitAudioFrame> frames) : frames_(std::move(frames)) {}
    // Returns the frames in order, then nullopt from then on.
    boost::asio::awaitable<std::optional<LiveKitAudioFrame>> next_frame() override {
      if (next_ >= frames_.size()) co_return std::nullopt;
      co_return frames_[next_++];
    }

   private:
    std::vector<LiveKitAudioFrame> frames_;
    std::size_t next_ = 0;
  };
  class Track : public vorn_rizurodez::realtime_session::LiveKitRemoteTrack {
   public:
    explicit Track(ScriptedTrack script) : script_(std::move(script)) {}
    vorn_rizurodez::realtime_session::LiveKitTrackKind kind() const override {
      return script_.is_video ? vorn_rizurodez::realtime_session::LiveKitTrackKind::VIDEO
                              : vorn_rizurodez::realtime_session::LiveKitTrackKind::AUDIO;
    }
    // Each call opens a new stream that starts from the first frame.
    std::shared_ptr<vorn_rizurodez::realtime_session::LiveKitAudioStream> open_audio_stream() override {
      return std::make_shared<Stream>(script_.frames);
    }

   private:
    ScriptedTrack script_;
  };
  class Reader : public vorn_rizurodez::realtime_session::LiveKitTextStreamReader {
   public:
    explicit Reader(ScriptedText script) : script_(std::move(script)) {}
    std::map<std::string, std::string> attributes() const override { return script_.attributes; }
    // Returns the chunks in order, then nullopt once they run out.
    boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
      if (next_ >= script_.chunks.size()) co_return std::nullopt;
      co_return script_.chunks[next_++];
    }

   private:
    ScriptedText script_;
    std::size_t next_ = 0;
  };

  // Every scripted track is announced as coming from participant "agent-1", and each text stream
  // from its scripted sender. Tracks go first.
  void deliver() {
    for (auto& track : tracks_) track_handler_(std::make_shared<Track>(track), "agent-1");
    for (auto& text : texts_) text_handler_(std::make_shared<Reader>(text), text.sender);
  }

  std::string identity_;
  boost::asio::any_io_executor executor_;
  std::vector<ScriptedTrack> tracks_;
  std::vector<ScriptedText> texts_;
  TrackHandler track_handler_;
  TextStreamHandler text_handler_;
  mutable std::mutex mutex_;
  std::vector<LiveKitAudioFrame> captured_;
};

}  // namespace vorn_test
