#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

boost::asio::awaitable<void> BaseInputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state,
                                                           std::shared_ptr<RealtimeEventQueue> queue) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  state = std::move(shared_state);
  input_queue = std::move(queue);
  input_streamer_logger()->info("Starting '" + class_name_ + "'. " + _additional_message);
}

boost::asio::awaitable<void> BaseInputStreamer::close() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  state.reset();
  input_queue.reset();
}

std::shared_ptr<RealtimeEventQueue> BaseInputStreamer::checked_queue() const {
  if (!is_initialized()) throw exceptions::RizurodezAttributeError(STREAMER_NOT_INITIALIZED_MESSAGE);
  return input_queue;
}

}  // namespace vorn_rizurodez::realtime_session
