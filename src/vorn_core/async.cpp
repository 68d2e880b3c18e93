/*
 * Holds the non-template members of AsyncMutex and AsyncEvent. Each primitive keeps its flag and
 * waiter list in a State guarded by State::mutex, and Guards and pending waits share that State by
 * shared_ptr, so it can outlive the primitive.
 */
#include "vorn_core/async.hpp"

namespace vorn_core {

// ---------------------------------------------------------------------------------------
// AsyncMutex

void AsyncMutex::State::release_locked() {
  // With no waiter the lock simply becomes free.
  if (waiters.empty()) {
    locked = false;
    return;
  }
  // The lock passes straight to the next waiter; it never looks free in between.
  auto next = std::move(waiters.front());
  waiters.pop_front();
  next->finish({}, std::monostate{});
}

void AsyncMutex::Guard::unlock() {
  // A moved-from or already released guard does nothing, and the reset makes release happen once.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mutex);
  // Moving the list out empties it before each waiter is aborted.
  auto waiters = std::move(state_->waiters);
  for (auto& waiter : waiters) waiter->finish(boost::asio::error::operation_aborted, std::monostate{});
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The slow path resumes only after release_locked handed over the lock with `locked` still true,
  // so Guard leaves the flag alone.
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await async_acquire(boost::asio::use_awaitable);
  co_return Guard(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

// ---------------------------------------------------------------------------------------
// AsyncEvent

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

AsyncEvent::~AsyncEvent() {
  std::lock_guard lock(state_->mutex);
  auto waiters = std::move(state_->waiters);
  for (auto& waiter : waiters) waiter->finish(boost::asio::error::operation_aborted, std::monostate{});
}

void AsyncEvent::set() {
  std::lock_guard lock(state_->mutex);
  // `is_set` stays true, so later waits finish at once until clear().
  state_->is_set = true;
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto& waiter : waiters) waiter->finish({}, std::monostate{});
}

void AsyncEvent::clear() {
  std::lock_guard lock(state_->mutex);
  state_->is_set = false;
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->is_set;
}

boost::asio::awaitable<void> AsyncEvent::wait() {
  // async_wait checks again under the mutex, so a set() between the two checks is not missed.
  if (is_set()) co_return;
  co_await async_wait(boost::asio::use_awaitable);
}

}  // namespace vorn_core
