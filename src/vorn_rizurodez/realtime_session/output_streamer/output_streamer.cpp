/*
 * Implements the shared lifecycle of output streamers. `initialize` yields once to the executor,
 * stores the shared RealtimeState and logs a start line. `close` yields once and drops that state.
 * `is_initialized` reads only that state pointer, so `check_initialized` passes only between an
 * `initialize` and the next `close`. The base `handle` only throws, so a concrete streamer has to
 * override it.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace {

// The function-local static builds the logger once, on first use, and every later call returns the
// same pointer.
const std::shared_ptr<vorn_core::Logger>& output_streamer_logger() {
  static const auto logger =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.realtime_session.output_streamer.output_streamer");
  return logger;
}

}  // namespace

BaseOutputStreamer::BaseOutputStreamer(std::string class_name, std::string additional_message)
    : _additional_message(std::move(additional_message)), class_name_(std::move(class_name)) {}

BaseOutputStreamer::~BaseOutputStreamer() = default;

boost::asio::awaitable<void> BaseOutputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Awaiting a post to the current executor makes the coroutine resume from the event loop before
  // the state is stored.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  state = std::move(shared_state);
  output_streamer_logger()->info("Starting '" + class_name_ + "'. " + _additional_message);
}

// Reached only by a subclass that delegates to the base.
boost::asio::awaitable<void> BaseOutputStreamer::handle(const RealtimeEvent&) {
  throw exceptions::RizurodezNotImplementedError();
  co_return;
}

boost::asio::awaitable<void> BaseOutputStreamer::close() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  // After the reset, `is_initialized` returns false and `check_initialized` throws until
  // `initialize` runs again.
  state.reset();
}

void BaseOutputStreamer::check_initialized() const {
  if (!is_initialized()) throw exceptions::RizurodezAttributeError(STREAMER_NOT_INITIALIZED_MESSAGE);
}

}  // namespace vorn_rizurodez::realtime_session
