/*
 * Builds a realtime test fake from a ScriptedSocket and a FakeServer. Scripts given to on go into
 * the socket's shared state, a subclass installs the socket's handler as a WebSocket route, and
 * what the client sent is read back from the server's recorded messages. The typed-event subclass
 * serves "/v1/realtime", passes a greeting frame to the route, and scripts a "session.update"
 * reply before any test can add one, so a test's own frames for that kind come after it.
 */
#include "support/scripted_realtime_fake.hpp"

namespace vorn_test {

ScriptedRealtimeFake::ScriptedRealtimeFake(ScriptedSocket::KindOf kind_of) : script_(std::move(kind_of)) {}

ScriptedRealtimeFake::~ScriptedRealtimeFake() = default;

void ScriptedRealtimeFake::on(std::string kind, std::vector<FakeWsMessage> frames, int nth) {
  script_.on(std::move(kind), std::move(frames), nth);
}

std::vector<std::string> ScriptedRealtimeFake::client_frames() const {
  std::vector<std::string> frames;
  for (const auto& message : server_.websocket_messages()) {
    // Binary frames are dropped here, so indices into this list and the parsed list count text
    // frames only.
    if (message.is_text) frames.push_back(message.data);
  }
  return frames;
}

std::vector<Json> ScriptedRealtimeFake::parsed_client_frames() const {
  std::vector<Json> parsed_frames;
  for (const auto& frame : client_frames()) {
    // Parsing without exceptions yields a discarded value for non-JSON text. Keeping the raw
    // string instead leaves such frames in their place in the sequence.
    Json parsed = Json::parse(frame, nullptr, false);
    parsed_frames.push_back(parsed.is_discarded() ? Json(frame) : parsed);
  }
  return parsed_frames;
}

RecordedRequest ScriptedRealtimeFake::handshake() const { return server_.last_request(); }

FakeWsMessage ScriptedRealtimeFake::raw_text(std::string text) { return {.is_text = true, .data = std::move(text)}; }

FakeWsMessage ScriptedRealtimeFake::binary(std::string bytes) { return {.is_text = false, .data = std::move(bytes)}; }

FakeWsMessage ScriptedRealtimeFake::close_stream() { return {.close = true}; }

namespace {

// Returning nothing for a non-object or a non-string "type" makes the socket send no answer to
// that message.
std::optional<std::string> client_event_type(const Json& message) {
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return std::nullopt;
  return message["type"].get<std::string>();
}

}  // namespace

TypedEventRealtimeFake::TypedEventRealtimeFake(const Json& greeting) : ScriptedRealtimeFake(client_event_type) {
  server_.on_websocket("/v1/realtime", script_.handler(), {event(greeting)});
  // This is registered first, so its frames come before any later script's frames for the same
  // message.
  on("session.update", {event({{"type", "session.updated"}, {"event_id", "event_1"}})});
}

TypedEventRealtimeFake::~TypedEventRealtimeFake() = default;

std::string TypedEventRealtimeFake::base_url() const { return server_.ws_url("/v1/realtime"); }

std::vector<Json> TypedEventRealtimeFake::client_events() const { return parsed_client_frames(); }

std::vector<Json> TypedEventRealtimeFake::client_events(std::string_view type) const {
  std::vector<Json> events;
  for (auto& event : client_events()) {
    // The is_object check skips frames kept as plain strings, on which value would throw.
    if (event.is_object() && event.value("type", "") == type) events.push_back(std::move(event));
  }
  return events;
}

FakeWsMessage TypedEventRealtimeFake::event(const Json& event) { return {.is_text = true, .data = event.dump()}; }

FakeWsMessage TypedEventRealtimeFake::response_done() {
  return event({{"type", "response.done"}, {"response", {{"id", "resp_1"}, {"status", "completed"}}}});
}

FakeWsMessage TypedEventRealtimeFake::error_event(std::string message) {
  return event({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", std::move(message)}}}});
}

}  // namespace vorn_test
