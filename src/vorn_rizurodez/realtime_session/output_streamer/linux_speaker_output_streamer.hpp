#pragma once
// Output audio through the speakers of a Linux machine (beta), by the ALSA player
// `aplay` run as a child process that reads raw 16-bit little-endian PCM, mono, 24000 Hz
// from its standard input.
//
//   auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
//   co_await session.start(std::nullopt, OutputStreamers{speaker});
//
// `initialize` checks the platform (RizurodezOSError off Linux) and starts the player;
// `handle` writes each audio event's bytes unchanged, waits until the pipe took them, then
// pauses 0.01 s; other events do nothing. An operating-system failure while playing (the
// player has gone) is RizurodezOSError with that failure as its cause. `close` closes the
// player's input, asks it to end, waits at most `process_exit_timeout` seconds and then
// kills it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

class ChildProcess;

// aplay -f S16_LE -c 1 -r 24000 -t raw -
const std::vector<std::string>& PLAY_CMD();

class LinuxSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  LinuxSpeakerOutputStreamer();
  ~LinuxSpeakerOutputStreamer() override;

  boost::asio::awaitable<void> initialize(std::shared_ptr<RealtimeState> state) override;
  boost::asio::awaitable<void> handle(const RealtimeEvent& event) override;
  boost::asio::awaitable<void> close() override;

  std::shared_ptr<ChildProcess> play_process;
  double process_exit_timeout = 2.0;

 protected:
  // For subclasses and tests: the name in the messages and the platform name checked.
  LinuxSpeakerOutputStreamer(std::string class_name, std::string_view platform);

 private:
  std::string platform_;
};

}  // namespace vorn_rizurodez::realtime_session
