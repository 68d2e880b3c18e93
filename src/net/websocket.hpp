#pragma once
// WebSocket client over TCP (ws://) or TLS (wss://).
//
//   vorn_net::WebSocketOptions options{.headers = {{"Authorization", "Bearer " + key}}};
//   auto socket = co_await vorn_net::WebSocket::connect(url, std::move(options));
//   co_await socket.send_text(R"({"type":"session.update"})");
//   while (auto message = co_await socket.receive()) handle(*message);
//   // receive() gives nothing once the peer has closed; close_code() tells how.
//   co_await socket.close();
//
// Sends may come from several coroutines at once: they queue and go out one at a time,
// whole. One coroutine receives at a time. Cancelling a send or receive breaks the
// session (its socket is closed), since a half-written frame cannot be taken back.
// Failures are TransportError; a refused handshake is an http_status failure with the
// reply's status, headers and body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "net/options.hpp"

namespace vorn_net {

struct WebSocketOptions {
  Headers headers;  // sent with the opening handshake
  Timeouts timeouts;  // connect covers the TLS and WebSocket handshakes too; write bounds each send
  TlsOptions tls;
  std::optional<ProxySettings> proxy;  // from the environment when absent
  Resolver resolver;                   // DNS when empty
  std::size_t max_message_bytes = std::size_t{16} << 20;
};

struct WebSocketMessage {
  bool is_text = true;
  std::string data;
  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

class WebSocket {
 public:
  // Two overloads rather than a defaulted argument: g++ 12 destroys an aggregate
  // temporary made inside a co_await expression twice.
  static boost::asio::awaitable<WebSocket> connect(std::string url);
  static boost::asio::awaitable<WebSocket> connect(std::string url, WebSocketOptions options);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // closes the socket without a close handshake

  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  // The next whole message, or nothing once the session is closed.
  boost::asio::awaitable<std::optional<WebSocketMessage>> receive();
  // Sends a close frame and waits for the peer's (messages still in flight are dropped).
  // Without a code, the frame carries 1000 (normal closure); without a reason, none.
  // Overloads rather than defaulted arguments, as for `connect`.
  boost::asio::awaitable<void> close();
  boost::asio::awaitable<void> close(std::uint16_t code);
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);

  bool is_open() const noexcept;
  // The close code the peer sent, once it has closed.
  std::optional<std::uint16_t> close_code() const noexcept;

  class Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  boost::asio::awaitable<void> send(std::string payload, bool is_text);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_net
