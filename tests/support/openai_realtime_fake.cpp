#include "support/openai_realtime_fake.hpp"


#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

std::optional<std::string> openai_client_event_type(const Json& message) {
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return std::nullopt;
  return message["type"].get<std::string>();
}

}  // namespace

OpenAIRealtimeFake::OpenAIRealtimeFake() : script_(openai_client_event_type) {
  server_.on_websocket("/v1/realtime", script_.handler(),
                       {event({{"type", "session.created"}, {"event_id", "event_0"}, {"session", {{"type", "realtime"}}}})});
  on("session.update", {event({{"type", "session.updated"}, {"event_id", "event_1"}})});
}

OpenAIRealtimeFake::~OpenAIRealtimeFake() = default;

std::string OpenAIRealtimeFake::base_url() const { return server_.ws_url("/v1/realtime"); }

void OpenAIRealtimeFake::on(std::string client_event_type, std::vector<FakeWsMessage> frames, int nth) {
  script_.on(std::move(client_event_type), std::move(frames), nth);
}

std::vector<Json> OpenAIRealtimeFake::client_events() const {
  std::vector<Json> events;
  for (const auto& message : server_.websocket_messages()) {
    if (!message.is_text) continue;
    Json parsed = Json::parse(message.data, nullptr, false);
    events.push_back(parsed.is_discarded() ? Json(message.data) : parsed);
  }
  return events;
}

std::vector<Json> OpenAIRealtimeFake::client_events(std::string_view type) const {
  std::vector<Json> events;
  for (auto& event : client_events()) {
    if (event.is_object() && event.value("type", "") == type) events.push_back(std::move(event));
  }
  return events;
}

RecordedRequest OpenAIRealtimeFake::handshake() const { return server_.last_request(); }

FakeWsMessage OpenAIRealtimeFake::event(const Json& event) { return {.is_text = true, .data = event.dump()}; }

FakeWsMessage OpenAIRealtimeFake::audio_delta(std::string_view pcm) {
  return audio_delta_payload(pystyle::b64encode(pcm));
}

FakeWsMessage OpenAIRealtimeFake::audio_delta_payload(std::string payload) {
  return event({{"type", "response.output_audio.delta"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(payload)}});
}

FakeWsMessage OpenAIRealtimeFake::transcript_delta(std::string text) {
  return event({{"type", "response.output_audio_transcript.delta"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(text)}});
}

FakeWsMessage OpenAIRealtimeFake::response_done() {
  return event({{"type", "response.done"}, {"response", {{"id", "resp_1"}, {"status", "completed"}}}});
}

FakeWsMessage OpenAIRealtimeFake::speech_started() {
  return event({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}, {"item_id", "item_2"}});
}

FakeWsMessage OpenAIRealtimeFake::function_call(std::string name, std::string call_id, const Json& arguments) {
  return event({{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_1"},
                {"item_id", "item_3"},
                {"output_index", 0},
                {"call_id", std::move(call_id)},
                {"name", std::move(name)},
                {"arguments", arguments.dump()}});
}

FakeWsMessage OpenAIRealtimeFake::error_event(std::string message) {
  return event({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", std::move(message)}}}});
}

FakeWsMessage OpenAIRealtimeFake::raw_text(std::string text) { return {.is_text = true, .data = std::move(text)}; }

FakeWsMessage OpenAIRealtimeFake::binary(std::string bytes) { return {.is_text = false, .data = std::move(bytes)}; }

FakeWsMessage OpenAIRealtimeFake::close_stream() { return {.close = true}; }

}  // namespace vorn_test
