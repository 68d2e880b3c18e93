/*
 * Turns realtime events into events of an application's emitter: text becomes a value event,
 * activities become ActivityEvents and audio a binary value event. The shared state's console mode
 * links successive calls. Text reads it and emits a start marker only when the speaker differs,
 * and an activity sets it to ACTIVITY.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/event_output_streamer.hpp"

#include "vorn_core/event.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"
#include "vorn_rizurodez/schema/activity.hpp"
#include "vorn_rizurodez/schema/events.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

namespace {

// The speaker of transcribed text.
std::string event_streamer_role(RealtimeEventType event_type) {
  // Any type other than INPUT, OUTPUT included, maps to "assistant".
  return event_type == RealtimeEventType::INPUT ? "user" : "assistant";
}

}  // namespace

EventOutputStreamer::EventOutputStreamer(std::shared_ptr<vorn_core::EventEmitter> emitter)
    : EventOutputStreamer(std::move(emitter), "EventOutputStreamer",
                          "Output events will be emitted via the event emitter.") {}

EventOutputStreamer::EventOutputStreamer(std::shared_ptr<vorn_core::EventEmitter> emitter, std::string class_name,
                                         std::string additional_message)
    : BaseOutputStreamer(std::move(class_name), std::move(additional_message)), event_emitter(std::move(emitter)) {}

asio::awaitable<void> EventOutputStreamer::handle(const RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) {
    co_await _handle_text_event(event);
  } else if (event.data_type == RealtimeDataType::AUDIO) {
    co_await _handle_audio_event(event);
  }
}

asio::awaitable<void> EventOutputStreamer::_handle_text_event(const RealtimeEvent& event) {
  // Kept in a local so every await below works on the same state object.
  auto current_state = state;
  if (event.type == RealtimeEventType::INPUT || event.type == RealtimeEventType::OUTPUT) {
    // The start marker, when one is due, is emitted before the text itself.
    co_await _handle_transcription_start(event.type);
    vorn_core::Event text;
    text.value = event.data.value();
    co_await event_emitter->emit(std::move(text));
  } else if (event.type == RealtimeEventType::ACTIVITY) {
    // Setting the mode to ACTIVITY makes the next text of either side emit a fresh start marker.
    // For example, OUTPUT, OUTPUT, activity, OUTPUT gives two "assistant_transcription_start"
    // events.
    co_await current_state->set_console_mode(RealtimeEventType::ACTIVITY);
    schema::Activity activity(event.data.value(), event.metadata);
    auto activity_event = schema::ActivityEvent::from_activity(std::nullopt, std::move(activity));
    co_await event_emitter->emit(std::move(activity_event));
  }
}

asio::awaitable<void> EventOutputStreamer::_handle_audio_event(const RealtimeEvent& event) {
  vorn_core::Event audio;
  // The chunk's bytes are copied into a JSON binary container so the emitted event owns them.
  audio.value = Json::binary(Json::binary_t::container_type(event.data.value().begin(), event.data.value().end()));
  audio.value_type = std::string(to_string(event.data_type));
  co_await event_emitter->emit(std::move(audio));
}

asio::awaitable<void> EventOutputStreamer::_handle_transcription_start(RealtimeEventType event_type) {
  auto current_state = state;
  // Two OUTPUT texts in a row emit one "assistant_transcription_start", because the second finds
  // the mode already OUTPUT.
  if (co_await current_state->get_console_mode() == event_type) co_return;
  co_await current_state->set_console_mode(event_type);
  vorn_core::Event start;
  start.type = event_streamer_role(event_type) + "_transcription_start";
  co_await event_emitter->emit(std::move(start));
}

}  // namespace vorn_rizurodez::realtime_session
