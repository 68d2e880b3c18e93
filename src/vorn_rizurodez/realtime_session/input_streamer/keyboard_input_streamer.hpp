#pragma once
// The default input streamer of a realtime session (beta): every line typed at the
// terminal becomes an input text event; the quit command ends the conversation.
//
//   auto keyboard = std::make_shared<KeyboardInputStreamer>();         // "/quit" ends it
//   auto from_pipe = std::make_shared<KeyboardInputStreamer>("/bye", pipe_read_end);
//
// Lines are read from a file descriptor (standard input by default) on the conversation's
// loop, never by a blocking thread, and each read races the conversation's termination:
// a read still pending when the conversation ends is abandoned at once. Blank lines are
// skipped; the line is queued exactly as typed. The quit command matches whatever the
// letter case of either side; it queues a termination activity, then raises the shared
// state's termination flag, then ends `stream_input` with a cancellation. End of input or
// a failed read raises the flag and RizurodezRuntimeError ("Failed to read keyboard
// input. ..."), the read error as its cause.

#include <memory>
#include <string>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

inline constexpr const char* DEFAULT_QUIT_CMD = "/quit";

// Reads one line at a time from a descriptor of its own (a duplicate of the one given).
class KeyboardLineReader;

class KeyboardInputStreamer : public BaseInputStreamer {
 public:
  // `input_fd` is duplicated at each `initialize`; the caller keeps the original.
  explicit KeyboardInputStreamer(std::string quit_cmd = DEFAULT_QUIT_CMD, int input_fd = 0);
  ~KeyboardInputStreamer() override;

  // The base initialize, then a new line reader.
  boost::asio::awaitable<void> initialize(std::shared_ptr<RealtimeState> state,
                                          std::shared_ptr<RealtimeEventQueue> input_queue) override;
  boost::asio::awaitable<void> stream_input() override;
  // Drops the line reader, then the base close.
  boost::asio::awaitable<void> close() override;

  const std::string quit_cmd;

 protected:
  // One line (without its line end), or the cancellation when the conversation ends first.
  boost::asio::awaitable<std::string> _read_input_with_termination_check();

  std::shared_ptr<KeyboardLineReader> _session;

 private:
  int input_fd_;
};

}  // namespace vorn_rizurodez::realtime_session
