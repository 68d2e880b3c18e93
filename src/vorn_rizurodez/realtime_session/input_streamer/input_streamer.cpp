/*
 * Implements the shared lifecycle of input streamers. initialize stores the shared state and the
 * input queue, close drops them, and the helpers turn a missing state or queue into the
 * not-initialized error. initialize, close and _check_termination each post to their executor once
 * before acting, so they always suspend once. The default stream_input fails when awaited.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace {

const std::shared_ptr<vorn_core::Logger>& input_streamer_logger() {
  static const auto logger =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.realtime_session.input_streamer.input_streamer");
  return logger;
}

}  // namespace

BaseInputStreamer::BaseInputStreamer(std::string class_name, std::string additional_message)
    : _additional_message(std::move(additional_message)), class_name_(std::move(class_name)) {}

BaseInputStreamer::~BaseInputStreamer() = default;

// Posting first means initialize never finishes inline; the caller always resumes from the loop.
boost::asio::awaitable<void> BaseInputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state,
                                                           std::shared_ptr<RealtimeEventQueue> queue) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  state = std::move(shared_state);
  input_queue = std::move(queue);
  input_streamer_logger()->info("Starting '" + class_name_ + "'. " + _additional_message);
}

// Reached only by a subclass that delegates to the base.
boost::asio::awaitable<void> BaseInputStreamer::stream_input() {
  throw exceptions::RizurodezNotImplementedError();
  // The co_return makes this a coroutine, so the exception surfaces when it is awaited, not when
  // it is called.
  co_return;
}

boost::asio::awaitable<void> BaseInputStreamer::close() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  // Only this streamer's references are dropped; code holding its own copy, such as a local queue
  // in stream_input, keeps it.
  state.reset();
  input_queue.reset();
}

void BaseInputStreamer::_validate_initialization() const {
  if (input_queue == nullptr || state == nullptr) {
    throw exceptions::RizurodezAttributeError(STREAMER_NOT_INITIALIZED_MESSAGE);
  }
}

boost::asio::awaitable<void> BaseInputStreamer::_check_termination() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  // A local copy, so the null test and the terminated test both look at the same state.
  auto current = state;
  if (current == nullptr || current->get_terminated()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::shared_ptr<RealtimeEventQueue> BaseInputStreamer::checked_queue() const {
  // is_initialized requires both the state and the queue, just as _validate_initialization does.
  if (!is_initialized()) throw exceptions::RizurodezAttributeError(STREAMER_NOT_INITIALIZED_MESSAGE);
  return input_queue;
}

}  // namespace vorn_rizurodez::realtime_session
