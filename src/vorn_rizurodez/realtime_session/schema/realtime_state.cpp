/*
 * Each coroutine awaits only its own field's lock, reads or assigns that field, and lets the guard
 * release the lock when the coroutine finishes. A waiter on one field therefore never waits on
 * another field's lock. The session handle is taken by value and moved in, so storing it costs one
 * move out of the parameter.
 */
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

boost::asio::awaitable<void> RealtimeState::set_interruption(bool value) {
  auto guard = co_await interruption_lock_.lock();
  interruption_ = value;
}

boost::asio::awaitable<bool> RealtimeState::get_interruption() {
  auto guard = co_await interruption_lock_.lock();
  co_return interruption_;
}

boost::asio::awaitable<void> RealtimeState::set_console_mode(RealtimeEventType value) {
  auto guard = co_await console_mode_lock_.lock();
  console_mode_ = value;
}

boost::asio::awaitable<RealtimeEventType> RealtimeState::get_console_mode() {
  auto guard = co_await console_mode_lock_.lock();
  co_return console_mode_;
}

boost::asio::awaitable<void> RealtimeState::set_session_handler(Json value) {
  auto guard = co_await session_handler_lock_.lock();
  session_handler_ = std::move(value);
}

boost::asio::awaitable<Json> RealtimeState::get_session_handler() {
  auto guard = co_await session_handler_lock_.lock();
  co_return session_handler_;
}

}  // namespace vorn_rizurodez::realtime_session
