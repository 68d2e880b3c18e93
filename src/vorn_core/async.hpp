#pragma once
// Coroutine-friendly mutex, event and queue.
//
//   vorn_core::AsyncMutex mutex;
//   {
//     auto guard = co_await mutex.lock();        // released when `guard` goes away
//     co_await write_frame(socket, frame);
//   }
//
//   vorn_core::AsyncEvent ready;
//   co_await ready.wait();                       // until someone calls ready.set()
//
//   vorn_core::AsyncQueue<std::string> queue(16);  // bounded; 0 means unbounded
//   co_await queue.push("chunk");                // waits while the queue is full
//   while (auto item = co_await queue.pop()) {}  // std::nullopt once closed and drained
//   queue.close();
//
// Every wait honours the Asio cancellation slot of its caller (a coroutine cancelled by
// a parallel group, a timeout race or a cancellation signal): the waiter leaves with a
// `boost::system::system_error` carrying `operation_aborted`, and nothing it was about to
// receive is lost (an item goes back to the front of the queue, a lock passes on).
//
// The primitives are thread-safe. Completions are posted to the waiter's executor. When
// a primitive is destroyed, whoever still waits on it leaves with `operation_aborted`.

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/detail/pending_wait.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_core {

// Raised by AsyncQueue::push after the queue was closed.
class QueueClosedError : public BaseError, public RuntimeErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(QueueClosedError)
};

class AsyncMutex {
  struct State;

 public:
  // Holds the lock; releases it when destroyed (or by `unlock()`).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock, first come first served.
  boost::asio::awaitable<Guard> lock();
  // The lock if it is free now.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  struct State : detail::WaitableState {
    bool locked = false;
    std::list<std::shared_ptr<detail::PendingWait<std::monostate>>> waiters;
    // With `mutex` held: hands the lock to the next waiter or frees it.
    void release_locked();
  };

  template <class Token>
  auto async_acquire(Token&& token);

  std::shared_ptr<State> state_;
};

// A flag that coroutines can wait for. `set()` wakes every waiter; waits after it return
// at once until `clear()`.
class AsyncEvent {
 public:
  AsyncEvent();
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set();
  void clear();
  bool is_set() const;
  boost::asio::awaitable<void> wait();

 private:
  struct State : detail::WaitableState {
    bool is_set = false;
    std::list<std::shared_ptr<detail::PendingWait<std::monostate>>> waiters;
  };

  template <class Token>
  auto async_wait(Token&& token);

  std::shared_ptr<State> state_;
};

// A first-in first-out queue between coroutines, bounded (`capacity` > 0) or not.
//
// `close()` ends the stream: items already queued, and items of pushes that were waiting
// for room, are still handed out; then `pop()` gives std::nullopt. A `push()` after the
// close raises QueueClosedError.
//
// A push that is cancelled while waiting for room leaves with `operation_aborted` and its
// item is not queued. Once a waiting push has been admitted it reports success even when
// a cancellation arrives before it resumes: the item is in the queue.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity = 0) : state_(std::make_shared<State>()) { state_->capacity = capacity; }
  ~AsyncQueue();
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  boost::asio::awaitable<void> push(T item);
  // Queues the item when there is room now; `item` is left alone otherwise.
  bool try_push(T& item);
  bool try_push(T&& item) { return try_push(item); }

  boost::asio::awaitable<std::optional<T>> pop();
  std::optional<T> try_pop();

  void close();
  bool is_closed() const;
  std::size_t size() const;
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  using PopWait = detail::PendingWait<std::optional<T>>;
  using PushWait = detail::PendingWait<std::monostate>;
  struct Pusher {
    std::shared_ptr<PushWait> wait;
    T item;
  };
  struct State : detail::WaitableState {
    std::size_t capacity = 0;
    bool closed = false;
    std::deque<T> items;
    std::list<std::shared_ptr<PopWait>> poppers;
    std::list<Pusher> pushers;

    bool has_room() const { return capacity == 0 || items.size() < capacity; }
    // With `mutex` held: puts an item where it belongs (a waiting popper or the queue).
    void offer_locked(T item, bool at_front) {
      if (!poppers.empty()) {
        auto popper = std::move(poppers.front());
        poppers.pop_front();
        popper->finish({}, std::optional<T>(std::move(item)));
      } else if (at_front) {
        items.push_front(std::move(item));
      } else {
        items.push_back(std::move(item));
      }
    }
    // With `mutex` held: takes the front item and lets the first waiting pusher in.
    std::optional<T> take_locked() {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      if (!pushers.empty() && has_room()) {
        Pusher pusher = std::move(pushers.front());
        pushers.pop_front();
        items.push_back(std::move(pusher.item));
        pusher.wait->finish({}, std::monostate{});
      }
      return item;
    }
  };

  template <class Token>
  auto async_pop(Token&& token);
  template <class Token>
  auto async_push(T item, Token&& token);

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// AsyncMutex

template <class Token>
auto AsyncMutex::async_acquire(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::monostate)>(
      [state = state_](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        detail::GiveBack<std::monostate> give_back = [state](std::monostate&) {
          std::lock_guard lock(state->mutex);
          state->release_locked();
          return true;
        };
        auto wait = detail::make_pending_wait<std::monostate>(std::move(handler), std::move(give_back));
        std::lock_guard lock(state->mutex);
        if (!state->locked) {
          state->locked = true;
          wait->finish({}, std::monostate{});
          return;
        }
        auto position = state->waiters.insert(state->waiters.end(), wait);
        wait->set_detach([raw = state.get(), position] { raw->waiters.erase(position); });
        detail::connect_cancellation(slot, state, wait);
      },
      token);
}

// ---------------------------------------------------------------------------------------
// AsyncEvent

template <class Token>
auto AsyncEvent::async_wait(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::monostate)>(
      [state = state_](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto wait = detail::make_pending_wait<std::monostate>(std::move(handler),
                                                              [](std::monostate&) { return true; });
        std::lock_guard lock(state->mutex);
        if (state->is_set) {
          wait->finish({}, std::monostate{});
          return;
        }
        auto position = state->waiters.insert(state->waiters.end(), wait);
        wait->set_detach([raw = state.get(), position] { raw->waiters.erase(position); });
        detail::connect_cancellation(slot, state, wait);
      },
      token);
}

// ---------------------------------------------------------------------------------------
// AsyncQueue

template <class T>
AsyncQueue<T>::~AsyncQueue() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  auto poppers = std::move(state_->poppers);
  for (auto& popper : poppers) popper->finish(boost::asio::error::operation_aborted, std::nullopt);
  auto pushers = std::move(state_->pushers);
  for (auto& pusher : pushers) pusher.wait->finish(boost::asio::error::operation_aborted, std::monostate{});
}

template <class T>
template <class Token>
auto AsyncQueue<T>::async_pop(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
      [state = state_](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        detail::GiveBack<std::optional<T>> give_back = [state](std::optional<T>& item) {
          if (item) {
            std::lock_guard lock(state->mutex);
            state->offer_locked(std::move(*item), /*at_front=*/true);
          }
          return true;
        };
        auto wait = detail::make_pending_wait<std::optional<T>>(std::move(handler), std::move(give_back));
        std::lock_guard lock(state->mutex);
        if (auto item = state->take_locked()) {
          wait->finish({}, std::move(item));
          return;
        }
        if (state->closed) {
          wait->finish({}, std::nullopt);
          return;
        }
        auto position = state->poppers.insert(state->poppers.end(), wait);
        wait->set_detach([raw = state.get(), position] { raw->poppers.erase(position); });
        detail::connect_cancellation(slot, state, wait);
      },
      token);
}

template <class T>
template <class Token>
auto AsyncQueue<T>::async_push(T item, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::monostate)>(
      [state = state_](auto handler, T item) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // An admitted push has delivered its item; a late cancellation changes nothing.
        auto wait = detail::make_pending_wait<std::monostate>(std::move(handler),
                                                              [](std::monostate&) { return false; });
        std::lock_guard lock(state->mutex);
        if (state->closed) {
          wait->finish(boost::asio::error::broken_pipe, std::monostate{});
          return;
        }
        if (state->has_room() || !state->poppers.empty()) {
          state->offer_locked(std::move(item), /*at_front=*/false);
          wait->finish({}, std::monostate{});
          return;
        }
        auto position = state->pushers.insert(state->pushers.end(), Pusher{wait, std::move(item)});
        wait->set_detach([raw = state.get(), position] { raw->pushers.erase(position); });
        detail::connect_cancellation(slot, state, wait);
      },
      token, std::move(item));
}

template <class T>
boost::asio::awaitable<void> AsyncQueue<T>::push(T item) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw QueueClosedError("push to a closed queue");
    if (state_->pushers.empty() && (state_->has_room() || !state_->poppers.empty())) {
      state_->offer_locked(std::move(item), /*at_front=*/false);
      co_return;
    }
  }
  auto [error, ignored] =
      co_await async_push(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ignored;
  if (error == boost::asio::error::broken_pipe) throw QueueClosedError("push to a closed queue");
  if (error) throw boost::system::system_error(error);
}

template <class T>
bool AsyncQueue<T>::try_push(T& item) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  if (!state_->pushers.empty() || !(state_->has_room() || !state_->poppers.empty())) return false;
  state_->offer_locked(std::move(item), /*at_front=*/false);
  return true;
}

template <class T>
boost::asio::awaitable<std::optional<T>> AsyncQueue<T>::pop() {
  {
    std::lock_guard lock(state_->mutex);
    if (auto item = state_->take_locked()) co_return item;
    if (state_->closed) co_return std::nullopt;
  }
  co_return co_await async_pop(boost::asio::use_awaitable);
}

template <class T>
std::optional<T> AsyncQueue<T>::try_pop() {
  std::lock_guard lock(state_->mutex);
  return state_->take_locked();
}

template <class T>
void AsyncQueue<T>::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  // Pushes that were waiting for room were accepted before the close: their items stay.
  auto pushers = std::move(state_->pushers);
  for (auto& pusher : pushers) {
    state_->offer_locked(std::move(pusher.item), /*at_front=*/false);
    pusher.wait->finish({}, std::monostate{});
  }
  auto poppers = std::move(state_->poppers);
  for (auto& popper : poppers) popper->finish({}, std::nullopt);
}

template <class T>
bool AsyncQueue<T>::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

template <class T>
std::size_t AsyncQueue<T>::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

}  // namespace vorn_core
