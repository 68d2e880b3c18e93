/*
 * Turns the realtime socket into OpenAI client and server events. Client calls wrap their payload
 * in an event object with its "type" and send it as one text frame. The reading side runs
 * `next_event` → `read_event` → `parse_openai_server_event`, so callers only ever see JSON objects
 * with a text "type".
 */
#include "vorn_rizurodez/realtime_session/openai_realtime_connection.hpp"

#include "net/websocket.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/websocket_realtime_session.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

std::string openai_realtime_url(const std::string& base_url, const std::string& model) {
  return realtime_model_url(base_url, model);
}

vorn_net::Headers openai_realtime_headers(const vorn_core::SecretString& api_key) {
  return {{"Authorization", "Bearer " + api_key.get_secret_value()}};
}

asio::awaitable<std::shared_ptr<OpenAIRealtimeConnection>> OpenAIRealtimeConnection::connect(
    Options options, std::shared_ptr<vorn_core::Logger> logger) {
  // The socket is opened before the connection object exists, so a failed handshake throws here
  // and no connection is returned.
  std::shared_ptr<RealtimeSocket> socket =
      co_await RealtimeSocket::connect(openai_realtime_url(options.base_url, options.model),
                                       openai_realtime_headers(options.api_key), options.max_message_bytes);
  co_return std::make_shared<OpenAIRealtimeConnection>(std::move(socket), std::move(logger));
}

OpenAIRealtimeConnection::OpenAIRealtimeConnection(std::shared_ptr<RealtimeSocket> realtime_socket,
                                                   std::shared_ptr<vorn_core::Logger> logger)
    : socket(std::move(realtime_socket)), logger_(std::move(logger)) {}

asio::awaitable<void> OpenAIRealtimeConnection::session_update(Json session) {
  // Produces frames such as {"type":"session.update","session":{...}}, with the caller's JSON
  // nested unchanged under "session".
  Json event{{"type", "session.update"}, {"session", std::move(session)}};
  co_await socket->send_text(event.dump());
}

asio::awaitable<void> OpenAIRealtimeConnection::conversation_item_create(Json item) {
  Json event{{"type", "conversation.item.create"}, {"item", std::move(item)}};
  co_await socket->send_text(event.dump());
}

asio::awaitable<void> OpenAIRealtimeConnection::response_create() {
  // The event has no payload, so a fixed literal is sent and no JSON value is built.
  co_await socket->send_text(R"({"type":"response.create"})");
}

std::string openai_audio_append_frame(std::string_view audio_base64) {
  // Base64 needs no JSON escaping: the frame is put together without a JSON value.
  std::string frame;
  // The fixed text around the audio is 45 characters before it and 2 after, 47 in all, so 48 extra
  // bytes let the frame be built in one allocation.
  frame.reserve(audio_base64.size() + 48);
  frame += R"({"type":"input_audio_buffer.append","audio":")";
  frame += audio_base64;
  frame += "\"}";
  return frame;
}

std::optional<Json> parse_openai_server_event(std::string_view frame) {
  // With exceptions off, invalid JSON comes back as a discarded value instead of throwing. So a
  // frame like "oops" is rejected here, just as "[1]" or {"type":3} are rejected below.
  Json event = Json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  return event;
}

asio::awaitable<void> OpenAIRealtimeConnection::input_audio_buffer_append(std::string audio_base64) {
  co_await socket->send_text(openai_audio_append_frame(audio_base64));
}

asio::awaitable<std::optional<Json>> OpenAIRealtimeConnection::next_event() {
  // Loops past skipped messages, so one call may read several frames. Only an ended stream returns
  // nothing.
  for (;;) {
    std::optional<vorn_net::WebSocketMessage> message = co_await socket->receive();
    if (!message) co_return std::nullopt;
    std::optional<Json> event = read_event(*message);
    if (event) co_return event;
  }
}

std::optional<Json> OpenAIRealtimeConnection::read_event(const vorn_net::WebSocketMessage& message) const {
  // Binary frames are rejected before parsing and are never read as JSON.
  if (!message.is_text) {
    logger_->warning("Skipping a binary frame from the realtime server: server events are JSON text.");
    return std::nullopt;
  }
  std::optional<Json> event = parse_openai_server_event(message.data);
  if (!event) logger_->warning("Skipping a malformed realtime server event: expected a JSON object with a text \"type\".");
  return event;
}

asio::awaitable<void> OpenAIRealtimeConnection::close() { co_await socket->close(); }

}  // namespace vorn_rizurodez::realtime_session
