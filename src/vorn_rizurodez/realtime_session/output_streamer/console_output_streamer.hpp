#pragma once
// The default output streamer of a realtime session (beta): the conversation's text, the
// start of each turn and the activities, printed by the companion library's printing
// emitter. Audio and images are not shown.
//
//   auto console = std::make_shared<ConsoleOutputStreamer>();            // std::cout
//   auto captured = std::make_shared<ConsoleOutputStreamer>(some_ostream);

#include <iosfwd>

#include "vorn_rizurodez/realtime_session/output_streamer/event_output_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

class ConsoleOutputStreamer : public EventOutputStreamer {
 public:
  ConsoleOutputStreamer();
  explicit ConsoleOutputStreamer(std::ostream& out);

  boost::asio::awaitable<void> handle(const RealtimeEvent& event) override;
};

}  // namespace vorn_rizurodez::realtime_session
