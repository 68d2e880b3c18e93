#pragma once
// A connection to OpenAI's realtime WebSocket interface: the client events the OpenAI
// realtime session sends and the server events it reads, as JSON.
//
//   auto connection = co_await OpenAIRealtimeConnection::connect(
//       {.base_url = "wss://api.openai.com/v1/realtime", .model = "gpt-realtime", .api_key = key}, logger);
//   group.spawn(RealtimeSocket::run_writer(connection->socket));   // the one writer
//   co_await connection->session_update({{"type", "realtime"}});
//   while (auto event = co_await connection->next_event()) { (*event)["type"]; }
//
// `next_event` gives only JSON objects with a text "type": a binary frame, a frame that is
// not JSON and JSON that is not such an object are skipped with a warning. A message larger
// than `max_message_bytes` fails the read with vorn_net::TransportError (too_large).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "vorn_core/secret.hpp"

namespace vorn_core {
class Logger;
}
namespace vorn_net {
struct WebSocketMessage;
}

namespace vorn_rizurodez::realtime_session {

class RealtimeSocket;
using Json = nlohmann::ordered_json;

// The public realtime endpoint; the model goes in the "model" query parameter.
inline constexpr const char* OPENAI_REALTIME_BASE_URL = "wss://api.openai.com/v1/realtime";

class OpenAIRealtimeConnection {
 public:
  struct Options {
    std::string base_url = OPENAI_REALTIME_BASE_URL;
    std::string model;
    vorn_core::SecretString api_key;
    std::size_t max_message_bytes = std::size_t{16} << 20;
  };

  static boost::asio::awaitable<std::shared_ptr<OpenAIRealtimeConnection>> connect(
      Options options, std::shared_ptr<vorn_core::Logger> logger);

  OpenAIRealtimeConnection(std::shared_ptr<RealtimeSocket> socket, std::shared_ptr<vorn_core::Logger> logger);

  // Client events; each returns once its frame is written.
  boost::asio::awaitable<void> session_update(Json session);
  boost::asio::awaitable<void> conversation_item_create(Json item);
  boost::asio::awaitable<void> response_create();
  boost::asio::awaitable<void> input_audio_buffer_append(std::string audio_base64);

  // The next server event, or nothing once the server has ended the stream.
  boost::asio::awaitable<std::optional<Json>> next_event();
  // The server event of one message, or nothing (with the warning) when it is to be skipped.
  std::optional<Json> read_event(const vorn_net::WebSocketMessage& message) const;
  boost::asio::awaitable<void> close();

  std::shared_ptr<RealtimeSocket> socket;

 private:
  std::shared_ptr<vorn_core::Logger> logger_;
};

// The client frame that appends base64 audio to the server's input audio buffer.
std::string openai_audio_append_frame(std::string_view audio_base64);
// The server event of a text frame: a JSON object with a text "type", or nothing.
std::optional<Json> parse_openai_server_event(std::string_view frame);

// The endpoint URL for a model: the base URL with "model" set in its query.
std::string openai_realtime_url(const std::string& base_url, const std::string& model);
// The opening handshake's headers: the key as a bearer token.
vorn_net::Headers openai_realtime_headers(const vorn_core::SecretString& api_key);

}  // namespace vorn_rizurodez::realtime_session
