#include "support/xai_realtime_fake.hpp"

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

std::optional<std::string> xai_client_event_type(const Json& message) {
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return std::nullopt;
  return message["type"].get<std::string>();
}

}  // namespace

XAIRealtimeFake::XAIRealtimeFake() : script_(xai_client_event_type) {
  server_.on_websocket("/v1/realtime", script_.handler(),
                       {event({{"type", "conversation.created"}, {"event_id", "event_0"},
                               {"conversation", {{"id", "conv_1"}, {"object", "realtime.conversation"}}}})});
  on("session.update", {event({{"type", "session.updated"}, {"event_id", "event_1"}})});
}

XAIRealtimeFake::~XAIRealtimeFake() = default;

std::string XAIRealtimeFake::base_url() const { return server_.ws_url("/v1/realtime"); }

void XAIRealtimeFake::on(std::string client_event_type, std::vector<FakeWsMessage> frames, int nth) {
  script_.on(std::move(client_event_type), std::move(frames), nth);
}

std::vector<std::string> XAIRealtimeFake::client_frames() const {
  std::vector<std::string> frames;
  for (const auto& message : server_.websocket_messages()) {
    if (message.is_text) frames.push_back(message.data);
  }
  return frames;
}

std::vector<Json> XAIRealtimeFake::client_events() const {
  std::vector<Json> events;
  for (const auto& frame : client_frames()) {
    Json parsed = Json::parse(frame, nullptr, false);
    events.push_back(parsed.is_discarded() ? Json(frame) : parsed);
  }
  return events;
}

std::vector<Json> XAIRealtimeFake::client_events(std::string_view type) const {
  std::vector<Json> events;
  for (auto& event : client_events()) {
    if (event.is_object() && event.value("type", "") == type) events.push_back(std::move(event));
  }
  return events;
}

RecordedRequest XAIRealtimeFake::handshake() const { return server_.last_request(); }

FakeWsMessage XAIRealtimeFake::event(const Json& event) { return {.is_text = true, .data = event.dump()}; }

FakeWsMessage XAIRealtimeFake::audio_delta(std::string_view pcm) { return audio_delta_payload(pystyle::b64encode(pcm)); }

FakeWsMessage XAIRealtimeFake::audio_delta_payload(Json payload) {
  return event({{"type", "response.output_audio.delta"},
                {"event_id", "event_a"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(payload)}});
}

FakeWsMessage XAIRealtimeFake::transcript_delta(std::string text) {
  return event({{"type", "response.output_audio_transcript.delta"},
                {"event_id", "event_t"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"delta", std::move(text)}});
}

FakeWsMessage XAIRealtimeFake::text_delta(std::string text) {
  return event({{"type", "response.text.delta"}, {"response_id", "resp_1"}, {"delta", std::move(text)}});
}

FakeWsMessage XAIRealtimeFake::input_transcript(std::string text) {
  return event({{"type", "conversation.item.input_audio_transcription.completed"},
                {"event_id", "event_i"},
                {"item_id", "item_u"},
                {"transcript", std::move(text)}});
}

FakeWsMessage XAIRealtimeFake::response_done() {
  return event({{"type", "response.done"}, {"response", {{"id", "resp_1"}, {"status", "completed"}}}});
}

FakeWsMessage XAIRealtimeFake::speech_started() {
  return event({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}, {"item_id", "item_u"}});
}

FakeWsMessage XAIRealtimeFake::speech_stopped() {
  return event({{"type", "input_audio_buffer.speech_stopped"}, {"audio_end_ms", 900}, {"item_id", "item_u"}});
}

FakeWsMessage XAIRealtimeFake::function_call(std::string name, std::string call_id, Json arguments) {
  return event({{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_1"},
                {"item_id", "item_f"},
                {"call_id", std::move(call_id)},
                {"name", std::move(name)},
                {"arguments", std::move(arguments)}});
}

FakeWsMessage XAIRealtimeFake::error_event(std::string message) {
  return event({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", std::move(message)}}}});
}

FakeWsMessage XAIRealtimeFake::raw_text(std::string text) { return {.is_text = true, .data = std::move(text)}; }

FakeWsMessage XAIRealtimeFake::binary(std::string bytes) { return {.is_text = false, .data = std::move(bytes)}; }

FakeWsMessage XAIRealtimeFake::close_stream() { return {.close = true}; }

}  // namespace vorn_test
