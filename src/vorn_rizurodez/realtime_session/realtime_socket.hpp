#pragma once
// A provider's WebSocket with one writer: every task of a conversation (sender, receiver,
// tool executor) hands its frames to the socket's own writer task, which sends them whole,
// one at a time, in the order given.
//
//   auto socket = co_await RealtimeSocket::connect(url, {{"Authorization", "Bearer " + key}}, max_message_bytes);
//   group.spawn(RealtimeSocket::run_writer(socket));     // a task of the conversation
//   co_await socket->send_text(frame);                   // returns once the frame is written
//   while (auto message = co_await socket->receive()) {} // one reader
//
// A sender that is cancelled while its frame waits leaves at once; the frame still goes
// out whole (a half-written frame would break the session). When the writer stops (its
// task is cancelled, or the socket fails), frames still waiting fail with the writer's
// error, or with a cancellation when it was stopped.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/websocket.hpp"
#include "vorn_core/async.hpp"

namespace vorn_rizurodez::realtime_session {

struct FrameDone;

class RealtimeSocket {
 public:
  explicit RealtimeSocket(vorn_net::WebSocket socket);
  // Opens the WebSocket at `url` with these handshake headers; larger server messages than
  // `max_message_bytes` fail the read with vorn_net::TransportError (too_large).
  static boost::asio::awaitable<std::shared_ptr<RealtimeSocket>> connect(std::string url, vorn_net::Headers headers,
                                                                        std::size_t max_message_bytes);
  ~RealtimeSocket();
  RealtimeSocket(const RealtimeSocket&) = delete;
  RealtimeSocket& operator=(const RealtimeSocket&) = delete;

  // Queues a text frame and waits until it is written (or raises the writer's failure).
  boost::asio::awaitable<void> send_text(std::string text);
  // Queues a binary frame and waits until it is written (or raises the writer's failure).
  boost::asio::awaitable<void> send_binary(std::string bytes);
  // Queues a text frame without waiting for it.
  void post_text(std::string text);
  boost::asio::awaitable<std::optional<vorn_net::WebSocketMessage>> receive();
  // A close handshake once the writer has stopped (or a plain close if that fails).
  boost::asio::awaitable<void> close();
  bool is_open() const noexcept;

  // The writer: sends queued frames until its task is cancelled or the socket fails.
  static boost::asio::awaitable<void> run_writer(std::shared_ptr<RealtimeSocket> socket);

 private:
  struct Frame {
    std::string text;                 // the payload (bytes for a binary frame)
    std::shared_ptr<FrameDone> done;  // null for posted frames
    bool is_binary = false;
  };
  boost::asio::awaitable<void> send_frame(std::string data, bool is_binary);
  void fail_waiting(std::exception_ptr error);

  vorn_net::WebSocket socket_;
  vorn_core::AsyncQueue<Frame> frames_;
  std::exception_ptr writer_error_;
};

}  // namespace vorn_rizurodez::realtime_session
