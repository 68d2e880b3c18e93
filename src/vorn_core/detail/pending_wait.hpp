#pragma once
// The waiting machinery shared by AsyncMutex, AsyncEvent and AsyncQueue.
//
// A waiter is a completion handler parked in an owner's list. The owner's state lives in
// a shared block (guarded by one std::mutex) that waiters and their cancellation
// handlers also hold, so a primitive may be destroyed while someone still waits on it.
// Completions are always posted to the waiter's own executor, never run inline.
//
// Cancellation: a waiter connected to a cancellation slot leaves with
// `operation_aborted` when the slot is emitted while it still waits. When the emission
// arrives after the wait was satisfied but before the waiter resumed, the owner's
// `give_back` puts what was handed over back (an item to the queue, the lock to the next
// waiter), so nothing is lost, and the waiter still leaves with `operation_aborted`.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vorn_core::detail {

struct WaitableState {
  std::mutex mutex;
};

template <class Value>
class PendingWait : public std::enable_shared_from_this<PendingWait<Value>> {
 public:
  virtual ~PendingWait() = default;

  bool is_pending() const noexcept { return pending_; }

  // Called with the owner's mutex held: how to unlink this waiter from the owner's list.
  void set_detach(std::function<void()> detach) { detach_ = std::move(detach); }

  // Called with the owner's mutex held, once: the wait is over.
  void finish(boost::system::error_code error, Value value) {
    pending_ = false;
    detach_ = nullptr;
    deliver(error, std::move(value));
  }

  // Called with the owner's mutex held when the waiter's slot is emitted.
  void cancel_locked() {
    if (pending_) {
      if (auto detach = std::move(detach_)) detach();
      finish(boost::asio::error::operation_aborted, Value{});
    } else {
      cancelled_late_.store(true);
    }
  }

 protected:
  virtual void deliver(boost::system::error_code error, Value value) = 0;

  bool pending_ = true;
  std::atomic<bool> cancelled_late_{false};
  std::function<void()> detach_;
};

// Returns what a late-cancelled waiter was handed; true when the waiter should then
// report `operation_aborted` instead of success. Called without the owner's mutex held.
template <class Value>
using GiveBack = std::function<bool(Value&)>;

template <class Value, class Handler>
class HandlerWait final : public PendingWait<Value> {
 public:
  HandlerWait(Handler handler, GiveBack<Value> give_back)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))),
        give_back_(std::move(give_back)) {}

 private:
  void deliver(boost::system::error_code error, Value value) override {
    auto self = std::static_pointer_cast<HandlerWait>(this->shared_from_this());
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [self = std::move(self), error, value = std::move(value)]() mutable {
      self->complete(error, std::move(value));
    });
  }

  void complete(boost::system::error_code error, Value value) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    if (!error && this->cancelled_late_.load() && give_back_ && give_back_(value)) {
      error = boost::asio::error::operation_aborted;
      value = Value{};
    }
    auto handler = std::move(handler_);
    work_.reset();
    std::move(handler)(error, std::move(value));
  }

  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  GiveBack<Value> give_back_;
};

template <class Value, class Handler>
std::shared_ptr<PendingWait<Value>> make_pending_wait(Handler handler, GiveBack<Value> give_back) {
  return std::make_shared<HandlerWait<Value, Handler>>(std::move(handler), std::move(give_back));
}

// Connects a parked waiter to its cancellation slot. Call with the owner's mutex held,
// after the waiter was linked into the owner's list.
template <class Value, class Slot>
void connect_cancellation(Slot& slot, std::shared_ptr<WaitableState> state,
                          const std::shared_ptr<PendingWait<Value>>& wait) {
  if (!slot.is_connected()) return;
  slot.assign([state = std::move(state),
               weak = std::weak_ptr<PendingWait<Value>>(wait)](boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    if (auto waiter = weak.lock()) {
      std::lock_guard lock(state->mutex);
      waiter->cancel_locked();
    }
  });
}

}  // namespace vorn_core::detail
