#pragma once
// Live microphone audio on Windows (beta), from a PortAudio input stream on the default
// input device: 32-bit float samples at 16000 Hz, one channel, converted in the audio
// library's callback to 16-bit little-endian PCM and handed to the conversation's loop as
// input audio events ({"mime_type": "audio/pcm"}), one per captured block.
//
//   auto microphone = std::make_shared<WindowsMicInputStreamer>();   // RizurodezOSError off Windows
//
// `stream_input` keeps the stream open and checks for termination every 0.1 s; it returns
// when the stream stops by itself. `close` stops and closes the stream before it lets go
// of the loop and the queue, so no block reaches a closed streamer.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

inline constexpr int PCM_16_MAX = 32767;

// Float samples (full scale -1.0 to 1.0) as 16-bit little-endian PCM: each sample times
// PCM_16_MAX in single precision, cut toward zero; values beyond full scale saturate to
// -32768 and 32767, and NaN becomes 0.
std::string float_samples_to_pcm16(const float* samples, std::size_t count);

class WindowsMicInputStreamer : public BaseInputStreamer {
 public:
  WindowsMicInputStreamer();
  ~WindowsMicInputStreamer() override;

  boost::asio::awaitable<void> stream_input() override;
  boost::asio::awaitable<void> close() override;

  // Called by the audio library on its thread for each captured block of `frames` frames
  // of `channels` interleaved samples. Drops the block when no loop is bound.
  void _audio_callback(const float* indata, std::size_t frames, int channels);

  // The open PortAudio stream (a PaStream*), or null.
  void* stream = nullptr;

 protected:
  WindowsMicInputStreamer(std::string class_name, std::string_view platform);
  // Binds (or, with nothing, unbinds) the loop that receives the blocks.
  void _bind_loop(std::optional<boost::asio::any_io_executor> loop);

 private:
  std::mutex loop_mutex_;
  std::optional<boost::asio::any_io_executor> _loop;
};

}  // namespace vorn_rizurodez::realtime_session
