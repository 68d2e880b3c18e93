#pragma once
// An input streamer that application code feeds itself (beta).
//
//   auto pushed = std::make_shared<EventInputStreamer>();
//   auto running = session.start(InputStreamers{pushed}, std::nullopt);   // in a task
//   pushed->push(RealtimeEvent::input_text("Hello"));     // once the session initialized it
//
// `push` queues the event unchanged, without waiting; before `initialize` and after
// `close` it raises RizurodezAttributeError. `stream_input` returns at once.

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

class EventInputStreamer : public BaseInputStreamer {
 public:
  EventInputStreamer();

  boost::asio::awaitable<void> stream_input() override;
  // Call it on the thread that runs the conversation's loop. On a bounded queue that is
  // full the event is not queued and std::length_error is raised.
  void push(RealtimeEvent event);
};

}  // namespace vorn_rizurodez::realtime_session
