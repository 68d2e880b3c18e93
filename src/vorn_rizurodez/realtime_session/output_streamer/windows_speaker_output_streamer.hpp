#pragma once
// Output audio through the speakers of a Windows machine (beta), by a PortAudio output
// stream on the default output device: 16-bit samples at 24000 Hz, one channel.
//
//   auto speaker = std::make_shared<WindowsSpeakerOutputStreamer>();   // initialize: RizurodezOSError off Windows
//
// `handle` writes each audio event's bytes, read in place as 16-bit samples in the
// machine's byte order, on the library's blocking pool (the write waits until the device
// took them), then pauses 0.01 s; other events do nothing. Bytes that are not whole
// samples raise std::invalid_argument; a device failure while playing is RizurodezOSError
// with the failure as its cause. `close` stops and closes the stream (after a write still
// running), swallowing the library's errors.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

// The number of frames of `channels` samples the bytes hold, or std::invalid_argument
// when they are not a whole number of 16-bit samples (or of frames).
std::size_t pcm16_frame_count(std::string_view bytes, int channels);

class WindowsSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  WindowsSpeakerOutputStreamer();
  ~WindowsSpeakerOutputStreamer() override;

  boost::asio::awaitable<void> initialize(std::shared_ptr<RealtimeState> state) override;
  boost::asio::awaitable<void> handle(const RealtimeEvent& event) override;
  boost::asio::awaitable<void> close() override;

 protected:
  WindowsSpeakerOutputStreamer(std::string class_name, std::string_view platform);

 private:
  struct Output;  // the stream, and the lock that keeps a close away from a running write
  std::shared_ptr<Output> stream_;
  std::string platform_;
};

}  // namespace vorn_rizurodez::realtime_session
