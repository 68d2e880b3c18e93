/*
 * Funnels every outgoing frame through one writer task. Senders push a `Frame` onto `frames_` and,
 * except for posted frames, wait on a `FrameDone` shared with the writer. `run_writer` pops frames
 * in order, sends each whole and then signals it. When the writer stops, it records
 * `writer_error_`, fails the frame it held, closes the queue and fails every waiting frame, so no
 * sender waits forever. Reads and close go straight to the WebSocket.
 */
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

// Completion of one frame, shared by its sender and the writer.
struct FrameDone {
  // Set exactly once per frame, after `error` has been filled, if it is filled at all.
  vorn_core::AsyncEvent written;
  std::exception_ptr error;
};

RealtimeSocket::RealtimeSocket(vorn_net::WebSocket socket) : socket_(std::move(socket)) {}

RealtimeSocket::~RealtimeSocket() = default;

asio::awaitable<std::shared_ptr<RealtimeSocket>> RealtimeSocket::connect(std::string url, vorn_net::Headers headers,
                                                                         std::size_t max_message_bytes) {
  vorn_net::WebSocketOptions options;
  options.headers = std::move(headers);
  options.max_message_bytes = max_message_bytes;
  vorn_net::WebSocket opened = co_await vorn_net::WebSocket::connect(std::move(url), std::move(options));
  co_return std::make_shared<RealtimeSocket>(std::move(opened));
}

asio::awaitable<void> RealtimeSocket::send_text(std::string text) { return send_frame(std::move(text), false); }

asio::awaitable<void> RealtimeSocket::send_binary(std::string bytes) { return send_frame(std::move(bytes), true); }

asio::awaitable<void> RealtimeSocket::send_frame(std::string data, bool is_binary) {
  // Shared so that the writer can still signal the frame after a cancelled sender has left.
  auto done = std::make_shared<FrameDone>();
  Frame frame{std::move(data), done, is_binary};
  // A queue closed by a stopped writer refuses the frame.
  if (!frames_.try_push(frame)) {
    std::rethrow_exception(writer_error_ ? writer_error_
                                         : std::make_exception_ptr(
                                               boost::system::system_error(asio::error::operation_aborted)));
  }
  co_await done->written.wait();
  // Every path that sets `written` stores `error` first, so this read is final.
  if (done->error) std::rethrow_exception(done->error);
}

// A posted frame has no completion: its send failure is never reported, and a refused push drops
// it silently.
void RealtimeSocket::post_text(std::string text) { frames_.try_push(Frame{std::move(text), nullptr}); }

asio::awaitable<std::optional<vorn_net::WebSocketMessage>> RealtimeSocket::receive() {
  co_return co_await socket_.receive();
}

bool RealtimeSocket::is_open() const noexcept { return socket_.is_open(); }

asio::awaitable<void> RealtimeSocket::close() {
  // A socket that is already closed is left as is.
  if (!socket_.is_open()) co_return;
  try {
    co_await socket_.close();
  } catch (...) {
    // The peer went away first: the socket is closed either way.
  }
}

void RealtimeSocket::fail_waiting(std::exception_ptr error) {
  // Closing first means `try_push` refuses new frames while the queue is drained.
  frames_.close();
  while (auto frame = frames_.try_pop()) {
    if (frame->done) {
      frame->done->error = error;
      frame->done->written.set();
    }
  }
}

asio::awaitable<void> RealtimeSocket::run_writer(std::shared_ptr<RealtimeSocket> socket) {
  std::exception_ptr failure;
  std::shared_ptr<FrameDone> current;
  try {
    for (;;) {
      std::optional<Frame> frame = co_await socket->frames_.pop();
      if (!frame) break;
      // `current` holds the completion during the send, so the handler below can fail a frame that
      // was cut off.
      current = std::move(frame->done);
      if (frame->is_binary) {
        co_await socket->socket_.send_binary(std::move(frame->text));
      } else {
        co_await socket->socket_.send_text(std::move(frame->text));
      }
      if (current) current->written.set();
      current.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A loop ended by an empty pop reports a cancellation to whoever is still waiting.
  std::exception_ptr stopped =
      failure ? failure : std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  socket->writer_error_ = stopped;
  if (current) {
    current->error = stopped;
    current->written.set();
  }
  socket->fail_waiting(stopped);
  // Only a real exception, including the writer's own cancellation, propagates out of the task.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::realtime_session
