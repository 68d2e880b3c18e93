/*
 * Supplies a streamer that application code feeds through push, which queues each event without
 * waiting; stream_input does nothing.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/event_input_streamer.hpp"

#include <stdexcept>

namespace vorn_rizurodez::realtime_session {

EventInputStreamer::EventInputStreamer() : BaseInputStreamer("EventInputStreamer", "Awaiting pushed input events.") {}

boost::asio::awaitable<void> EventInputStreamer::stream_input() { co_return; }

void EventInputStreamer::push(RealtimeEvent event) {
  _validate_initialization();
  // try_push never suspends, so a full or closed queue is reported to the caller as an exception.
  if (!input_queue->try_push(event)) throw std::length_error("The input queue is full or closed.");
}

}  // namespace vorn_rizurodez::realtime_session
