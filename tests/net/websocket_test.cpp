#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/run.hpp"
#include "net/websocket.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using vorn_net::FailureKind;
using vorn_net::TransportError;
using vorn_net::WebSocket;
using vorn_net::WebSocketMessage;
using vorn_net::WebSocketOptions;
using vorn_net_test::run;
using vorn_test::FakeReply;
using vorn_test::FakeServer;
using vorn_test::FakeWsClose;
using vorn_test::FakeWsMessage;

WebSocketOptions direct_ws(WebSocketOptions options) {
  options.proxy = vorn_net::ProxySettings{};
  return options;
}
// No defaulted argument: it would be an aggregate temporary inside co_await, which
// g++ 12 destroys twice.
WebSocketOptions direct_ws() { return direct_ws(WebSocketOptions()); }

// The Sec-WebSocket-Accept a server owes a handshake key.
std::string accept_for(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  return out;
}

TEST(WebSocket, EchoesTextAndBinaryAndSendsHandshakeHeaders) {
  FakeServer server;
  server.on_websocket("/realtime", {}, {FakeWsMessage{.data = "session.created"}});
  auto received = run([&]() -> asio::awaitable<std::vector<WebSocketMessage>> {
    auto options = direct_ws({.headers = {{"Authorization", "Bearer k"}, {"OpenAI-Beta", "realtime=v1"}}});
    auto socket = co_await WebSocket::connect(server.ws_url("/realtime?model=m"), std::move(options));
    std::vector<WebSocketMessage> seen;
    seen.push_back(*co_await socket.receive());
    co_await socket.send_text("{\"type\":\"ping\"}");
    seen.push_back(*co_await socket.receive());
    co_await socket.send_binary(std::string("\0\x01\xff", 3));
    seen.push_back(*co_await socket.receive());
    co_await socket.close();
    EXPECT_FALSE(socket.is_open());
    co_return seen;
  }());
  EXPECT_EQ(received, (std::vector<WebSocketMessage>{{true, "session.created"},
                                                     {true, "{\"type\":\"ping\"}"},
                                                     {false, std::string("\0\x01\xff", 3)}}));
  auto handshake = server.last_request();
  EXPECT_EQ(handshake.path, "/realtime");
  EXPECT_EQ(handshake.query, "model=m");
  EXPECT_EQ(handshake.header("authorization"), "Bearer k");
  EXPECT_EQ(handshake.header("openai-beta"), "realtime=v1");
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));
}

TEST(WebSocket, ConcurrentSendsGoOutWholeAndInQueueOrder) {
  FakeServer server;
  server.on_websocket("/ws", [](const FakeWsMessage&) { return std::vector<FakeWsMessage>{}; });
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await WebSocket::connect(server.ws_url("/ws"), direct_ws());
    auto sender = [&](char letter) -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) co_await socket.send_text(std::string(50000, letter));
    };
    co_await (sender('a') && sender('b') && sender('c'));
    co_await socket.close();
  }());
  auto messages = server.websocket_messages();
  ASSERT_EQ(messages.size(), 60u);
  std::map<char, int> counts;
  for (const auto& message : messages) {
    ASSERT_EQ(message.data.size(), 50000u);
    ASSERT_EQ(message.data.find_first_not_of(message.data[0]), std::string::npos) << "interleaved frames";
    ++counts[message.data[0]];
  }
  EXPECT_EQ(counts, (std::map<char, int>{{'a', 20}, {'b', 20}, {'c', 20}}));
}

TEST(WebSocket, CloseSendsTheGivenCodeAndReasonOrANormalClosure) {
  FakeServer server;
  server.on_websocket("/ws");
  run([&]() -> asio::awaitable<void> {
    auto plain = co_await WebSocket::connect(server.ws_url("/ws"), direct_ws());
    co_await plain.close();
    auto coded = co_await WebSocket::connect(server.ws_url("/ws"), direct_ws());
    co_await coded.close(4001);
    auto explained = co_await WebSocket::connect(server.ws_url("/ws"), direct_ws());
    co_await explained.close(4002, "session over");
    EXPECT_FALSE(explained.is_open());
  }());
  // The server records a close once its side is torn down, so sessions may finish out of order.
  ASSERT_TRUE(server.wait_for_open_connections_at_most(0));
  auto closes = server.websocket_closes();
  std::ranges::sort(closes, {}, &FakeWsClose::code);
  EXPECT_EQ(closes, (std::vector<FakeWsClose>{{1000, ""}, {4001, ""}, {4002, "session over"}}));
}

TEST(WebSocket, PeerCloseEndsReceivingWithItsCode) {
  FakeServer server;
  server.on_websocket("/ws", [](const FakeWsMessage& message) {
    return std::vector<FakeWsMessage>{{.data = "bye " + message.data}, {.close = true}};
  });
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await WebSocket::connect(server.ws_url("/ws"), direct_ws());
    co_await socket.send_text("now");
    auto last = co_await socket.receive();
    EXPECT_EQ(last->data, "bye now");
    EXPECT_EQ(co_await socket.receive(), std::nullopt);
    EXPECT_EQ(socket.close_code(), 1000);
    EXPECT_FALSE(socket.is_open());
  }());
}

TEST(WebSocket, CancelledReceiveClosesTheSocket) {
  FakeServer server;
  server.on_websocket("/quiet", [](const FakeWsMessage&) { return std::vector<FakeWsMessage>{}; });
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    auto socket = co_await WebSocket::connect(server.ws_url("/quiet"), direct_ws());
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto result = co_await (socket.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_FALSE(socket.is_open());
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));
}

TEST(WebSocket, RefusedHandshakeAndBadFramesAreTransportErrors) {
  FakeServer server;
  server.on("GET", "/denied", FakeReply::json({{"error", "bad key"}}, 401));
  server.on("GET", "/garbage", [](const vorn_test::RecordedRequest& request) {
    auto reply = FakeReply::bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_for(request.header("sec-websocket-key").value_or("")) +
                            "\r\n\r\n"
                            "\x83\x02hi");  // opcode 3 is reserved
    reply.raw_then_wait = true;
    return reply;
  });
  auto failure = [&](std::string path) {
    try {
      run([&]() -> asio::awaitable<void> {
        auto options = direct_ws({.timeouts = {.connect = 2s}});
        auto socket = co_await WebSocket::connect(server.ws_url(path), std::move(options));
        co_await socket.receive();
      }());
    } catch (const TransportError& error) {
      return error;
    }
    throw std::logic_error("no failure");
  };
  auto denied = failure("/denied");
  EXPECT_EQ(denied.kind(), FailureKind::http_status);
  EXPECT_EQ(denied.status(), 401);
  EXPECT_NE(denied.body().find("bad key"), std::string::npos);
  EXPECT_EQ(failure("/garbage").kind(), FailureKind::remote_protocol);
}

TEST(WebSocket, MessagesPastTheCapAreRefused) {
  FakeServer server;
  server.on_websocket("/big", {}, {FakeWsMessage{.data = std::string(5000, 'x')}});
  try {
    run([&]() -> asio::awaitable<void> {
      auto options = direct_ws({.max_message_bytes = 1000});
      auto socket = co_await WebSocket::connect(server.ws_url("/big"), std::move(options));
      co_await socket.receive();
    }());
    FAIL() << "no error past the cap";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), FailureKind::too_large);
  }
}

}  // namespace
