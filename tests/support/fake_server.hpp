#pragma once
// An in-process HTTP and WebSocket server on 127.0.0.1 (a free port), scripted per route
// and recording every request, for tests that must not reach the internet.
//
//   vorn_test::FakeServer server;
//   server.on("POST", "/v1/chat", vorn_test::FakeReply::json({{"id", "r1"}}));
//   server.on("GET", "/events", vorn_test::FakeReply::sse({"data: a\n\n", "data: b\n\n"}, 5ms));
//   server.on("GET", "/flaky", [](const vorn_test::RecordedRequest& request) {
//     return vorn_test::FakeReply::text("partial body", 200).reset_after_bytes(4);
//   });
//   server.on_websocket("/ws");                               // echoes every message
//
//   ... run the client against server.url("/v1/chat") ...
//   EXPECT_EQ(server.last_request().header("authorization"), "Bearer k");
//
// The server runs on its own thread; handlers run there too. Requests on no route get a
// 404 with a JSON body. With `tls`, it speaks TLS with the given certificate
// (`make_test_certificate` makes one with the openssl command); with `connect_proxy`, it
// first answers a CONNECT request and then serves the tunnelled connection itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_test {

using Json = nlohmann::ordered_json;

// One write of a streamed (chunked) reply, sent after `delay`.
struct FakePiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                         // sent with Content-Length
  std::vector<FakePiece> pieces;            // when not empty: sent chunked, one chunk per piece
  std::chrono::milliseconds delay{0};       // wait before the status line
  std::optional<std::size_t> reset_after;   // reset the connection after this many body bytes
  bool close = false;                       // close the connection after the reply
  std::optional<std::string> raw;           // bytes written as they are (then the connection closes)
  bool raw_then_wait = false;               // after `raw`, close only once the client sends or hangs up

  static FakeReply json(const Json& body, int status = 200);
  static FakeReply text(std::string body, int status = 200, std::string content_type = "text/plain");
  // A text/event-stream reply, one chunk per piece, `gap` before each piece.
  static FakeReply sse(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
  // Exactly these bytes on the wire, for malformed replies.
  static FakeReply bytes(std::string raw);

  FakeReply&& with_header(std::string name, std::string value) &&;
  FakeReply&& after(std::chrono::milliseconds wait) &&;
  FakeReply&& reset_after_bytes(std::size_t count) &&;
  FakeReply&& closing() &&;
};

// One part of a multipart/form-data body.
struct FakePart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query (an authority for CONNECT)
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)
  std::chrono::steady_clock::time_point received_at;  // when it had arrived whole

  // The first value of a header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  Json json() const;
  // The parts of a multipart/form-data body; std::runtime_error when it is not one.
  std::vector<FakePart> parts() const;
};

struct FakeWsMessage {
  bool is_text = true;
  std::string data;
  bool close = false;  // in a handler's answer: close the session instead of sending

  friend bool operator==(const FakeWsMessage&, const FakeWsMessage&) = default;
};

// A close frame a client sent.
struct FakeWsClose {
  std::uint16_t code = 0;
  std::string reason;

  friend bool operator==(const FakeWsClose&, const FakeWsClose&) = default;
  friend void PrintTo(const FakeWsClose& close, std::ostream* out) {
    *out << "{" << close.code << ", \"" << close.reason << "\"}";
  }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;
// Answers one received WebSocket message with any number of messages.
using FakeSocketHandler = std::function<std::vector<FakeWsMessage>(const FakeWsMessage&)>;

struct FakeTls {
  std::string certificate_file;
  std::string key_file;
  std::string certificate_pem;
};

// A self-signed certificate for `host` (DNS name) and 127.0.0.1, made now by the openssl
// command in a fresh temporary directory, which is removed when the program ends.
FakeTls make_test_certificate(std::string_view host = "localhost");

struct FakeServerOptions {
  std::optional<FakeTls> tls;
  bool connect_proxy = false;
};

class FakeServer {
 public:
  FakeServer();
  explicit FakeServer(FakeServerOptions options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "") const;
  // "ws://127.0.0.1:<port><path>" (wss with TLS).
  std::string ws_url(std::string_view path = "") const;

  // Routes match the method ("*" for any) and the path without its query.
  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, FakeHandler handler);
  // Answers an upgrade on `path`; the default handler echoes each message. `greeting`
  // is sent right after the handshake.
  void on_websocket(std::string path, FakeSocketHandler handler = {}, std::vector<FakeWsMessage> greeting = {});

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const;  // std::runtime_error when there is none
  std::vector<FakeWsMessage> websocket_messages() const;
  std::vector<FakeWsClose> websocket_closes() const;  // in the order the frames arrived
  std::size_t accepted_connections() const;
  std::size_t open_connections() const;
  // Waits (up to `limit`) until at most `count` connections are open; true on success.
  bool wait_for_open_connections_at_most(std::size_t count,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_test
