/*
 * Prints a conversation's text, turn starts and activities to an output stream through a printing
 * emitter, reusing the event streamer's text path and ignoring audio and images.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/console_output_streamer.hpp"

#include <iostream>

#include "vorn_core/event.hpp"

namespace vorn_rizurodez::realtime_session {

ConsoleOutputStreamer::ConsoleOutputStreamer() : ConsoleOutputStreamer(std::cout) {}

ConsoleOutputStreamer::ConsoleOutputStreamer(std::ostream& out)
    : EventOutputStreamer(vorn_core::EventEmitter::with_print_handler(out), "ConsoleOutputStreamer",
                          "Transcriptions will be printed to the console.") {}

boost::asio::awaitable<void> ConsoleOutputStreamer::handle(const RealtimeEvent& event) {
  _validate_initialization();
  // Only text events go on to the shared text handling, so audio chunks print nothing.
  if (event.data_type == RealtimeDataType::TEXT) co_await _handle_text_event(event);
}

}  // namespace vorn_rizurodez::realtime_session
