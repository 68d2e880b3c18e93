#pragma once
// Live microphone audio on Linux (beta), through the ALSA recorder `arecord` run as a
// child process: raw 16-bit little-endian PCM, mono, 16000 Hz, in input audio events of
// at most 3200 bytes (0.1 s) with the metadata {"mime_type": "audio/pcm"}.
//
//   auto microphone = std::make_shared<LinuxMicInputStreamer>();   // RizurodezOSError off Linux
//   co_await session.start(InputStreamers{microphone}, std::nullopt);
//
// `stream_input` starts the recorder and queues each read as it comes. The recorder ending
// by itself (no capture device, say) ends `stream_input` with RizurodezOSError naming its
// exit status. `close` asks the recorder to end (SIGTERM), waits for it at most
// `process_exit_timeout` seconds, then kills it.

#include <memory>
#include <string>
#include <vector>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

class ChildProcess;

// arecord -f S16_LE -c 1 -r 16000 -t raw -
const std::vector<std::string>& RECORD_CMD();
inline constexpr int CHUNK_SIZE = 3200;
// How long `close` waits for a child program to end before it kills it, in seconds.
inline constexpr double PROCESS_EXIT_TIMEOUT = 2.0;

class LinuxMicInputStreamer : public BaseInputStreamer {
 public:
  LinuxMicInputStreamer();
  ~LinuxMicInputStreamer() override;

  boost::asio::awaitable<void> stream_input() override;
  // Stops the recorder, then the base close (also when stopping failed: then its error
  // leaves afterwards).
  boost::asio::awaitable<void> close() override;

  std::shared_ptr<ChildProcess> record_process;
  double process_exit_timeout = PROCESS_EXIT_TIMEOUT;

 protected:
  // For subclasses and tests: the name in the messages and the platform name checked.
  LinuxMicInputStreamer(std::string class_name, std::string_view platform);
};

}  // namespace vorn_rizurodez::realtime_session
