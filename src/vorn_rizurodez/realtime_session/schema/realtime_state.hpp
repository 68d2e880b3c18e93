#pragma once
// What all tasks of one realtime conversation share (beta): the interruption flag, the
// console mode, the provider's session-resumption handle and the termination signal.
//
//   auto state = std::make_shared<RealtimeState>();
//   co_await state->set_interruption(true);
//   if (co_await state->get_interruption()) { ... }
//   state->set_terminated();                 // one way: never cleared
//   co_await state->wait_terminated();       // returns at once once terminated
//
// Each field has its own lock, taken by its getter and its setter around the one read or
// assignment; termination is an event and takes no lock. Made once per `start` of a
// session and handed to the orchestrator and every streamer.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/async.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

namespace vorn_rizurodez::realtime_session {

class RealtimeState {
 public:
  RealtimeState() = default;
  RealtimeState(const RealtimeState&) = delete;
  RealtimeState& operator=(const RealtimeState&) = delete;

  boost::asio::awaitable<void> set_interruption(bool value);
  boost::asio::awaitable<bool> get_interruption();
  boost::asio::awaitable<void> set_console_mode(RealtimeEventType value);
  boost::asio::awaitable<RealtimeEventType> get_console_mode();
  // The handle is opaque: whatever is stored comes back unchanged (null: none).
  boost::asio::awaitable<void> set_session_handler(Json value);
  boost::asio::awaitable<Json> get_session_handler();

  void set_terminated() { terminated_event_.set(); }
  bool get_terminated() const { return terminated_event_.is_set(); }
  boost::asio::awaitable<void> wait_terminated() { return terminated_event_.wait(); }

  // For tests of lock independence: the lock that guards `interruption`.
  vorn_core::AsyncMutex& interruption_lock() { return interruption_lock_; }

 private:
  bool interruption_ = false;
  RealtimeEventType console_mode_ = RealtimeEventType::ACTIVITY;
  Json session_handler_;
  vorn_core::AsyncMutex interruption_lock_;
  vorn_core::AsyncMutex console_mode_lock_;
  vorn_core::AsyncMutex session_handler_lock_;
  vorn_core::AsyncEvent terminated_event_;
};

}  // namespace vorn_rizurodez::realtime_session
