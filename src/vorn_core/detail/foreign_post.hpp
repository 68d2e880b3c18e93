#pragma once
// Handing a completion from another thread to an execution context that may be destroyed
// as soon as the completion has run.
//
//   post_from_foreign_thread(caller_executor, [handler = std::move(handler)]() mutable { ... });
//
// A plain post from a worker thread leaves the worker inside the target scheduler (its
// wake-up, the release of the executor copies it made) after the completion is queued.
// If the target's thread runs the completion meanwhile, returns from run() and destroys
// its io_context, the worker touches freed memory. Here the completion first waits until
// the poster has left the scheduler; that wait is the few instructions of a wake-up.
// From the target's own thread it never waits: the poster has left long before.

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace vorn_core::detail {

template <class Executor, class Function>
void post_from_foreign_thread(Executor executor, Function function) {
  auto poster_left = std::make_shared<std::atomic<bool>>(false);
  {
    // Every copy of the executor (a tracked one counts as outstanding work) ends in this
    // scope, before the completion may run.
    Executor target = std::move(executor);
    boost::asio::post(target, [poster_left, function = std::move(function)]() mutable {
      poster_left->wait(false, std::memory_order_acquire);
      std::move(function)();
    });
  }
  poster_left->store(true, std::memory_order_release);
  poster_left->notify_one();
}

}  // namespace vorn_core::detail
