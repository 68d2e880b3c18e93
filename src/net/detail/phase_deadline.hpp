#pragma once
// Private to src/net: the time limit of each phase of a request on one connection (writing
// the request, reading the header, reading each body piece), kept by one timer that the
// connection keeps for its whole life.
//
//   socket.deadline.start(socket, timeouts.read);   // the phase's operation fails once it has passed
//   auto [error, got] = co_await socket.plain->socket().async_read_some(room, use_tuple);
//   error = socket.deadline.finish(error);           // an abort the deadline caused is a time-out
//   socket.deadline.stop();                          // no phase runs until the caller asks for more
//
// Arming a timer is a system call whenever it becomes the earliest one of the thread's
// reactor, and ending a wait runs a handler. So a phase that ends no later than the wait in
// progress only moves the expiry: the wait, when it fires, sleeps again until the latest
// expiry, or ends if no phase runs then. On an io_context the wait stays pending between
// phases and requests without counting as the context's work (its `run` returns once the
// caller's work is done, as if no timer were there); on any other executor `stop` ends it,
// so that nothing stays pending there. When a phase's time is up, the connection's
// operations are cancelled and `finish` turns the abort into a time-out.

#include <chrono>
#include <memory>

#include <boost/system/error_code.hpp>

namespace vorn_net::detail {

struct Socket;

class PhaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  PhaseDeadline() = default;
  ~PhaseDeadline() { cancel(); }
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  // A phase of `limit` starts on `socket` (the connection that owns this deadline): its
  // operation fails once `limit` has passed.
  void start(Socket& socket, Clock::duration limit);
  // The phase's operation completed with `error`: an abort the deadline caused becomes a
  // time-out.
  boost::system::error_code finish(boost::system::error_code error);
  // No phase runs until the caller asks for more (or the connection is pooled).
  void stop() noexcept;
  // The connection closes: any wait ends now.
  void cancel() noexcept;

 private:
  struct State;
  struct Expiry;
  static void wait(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace vorn_net::detail
