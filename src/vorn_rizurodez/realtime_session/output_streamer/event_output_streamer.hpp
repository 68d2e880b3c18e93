#pragma once
// An output streamer that turns a conversation into events of an application's emitter
// (beta).
//
//   auto [emitter, recorded] = ...;                      // the application's EventEmitter
//   auto events = std::make_shared<EventOutputStreamer>(emitter);
//
// Text of either side goes out as a plain event with the text as its value, preceded by
// a "user_transcription_start" or "assistant_transcription_start" event whenever the
// speaker changes or text follows an activity (the last kind of output is the shared
// state's console mode). Activities become ActivityEvents ({"type": <activity>, ...the
// event's metadata}); audio a plain event with the bytes as value and value type
// "audio"; images nothing. The emitter stays the caller's: `close` leaves it open.

#include <memory>

#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_core {
class EventEmitter;
}  // namespace vorn_core

namespace vorn_rizurodez::realtime_session {

class EventOutputStreamer : public BaseOutputStreamer {
 public:
  explicit EventOutputStreamer(std::shared_ptr<vorn_core::EventEmitter> event_emitter);

  boost::asio::awaitable<void> handle(const RealtimeEvent& event) override;

  std::shared_ptr<vorn_core::EventEmitter> event_emitter;

 protected:
  EventOutputStreamer(std::shared_ptr<vorn_core::EventEmitter> event_emitter, std::string class_name,
                      std::string additional_message);

  boost::asio::awaitable<void> _handle_text_event(const RealtimeEvent& event);
  boost::asio::awaitable<void> _handle_audio_event(const RealtimeEvent& event);
  // Emits the start event of `event_type` (INPUT or OUTPUT) unless the console mode is it.
  boost::asio::awaitable<void> _handle_transcription_start(RealtimeEventType event_type);
};

}  // namespace vorn_rizurodez::realtime_session
