#pragma once
// Runs a coroutine to completion inside a test, on a private io_context, and gives its
// result or rethrows its error.
//
//   int n = vorn_test::run(compute());
//   vorn_test::run_with_timeout(serve_forever(), 200ms);   // throws CoroutineTimedOut
//   vorn_test::run([&]() -> boost::asio::awaitable<void> { ... co_return; });
//
// `run_with_timeout` cancels the coroutine (terminal cancellation) when the time is up,
// gives it a moment to unwind, then throws CoroutineTimedOut, so a hanging test fails
// instead of stalling the suite.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/concurrency.hpp"

namespace vorn_test {

class CoroutineTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// vorn_core::run_sync's loop with a time limit: run_sync waits for the coroutine however
// long it takes, while a test must stop a hung or cancellation-deaf coroutine and fail.
// The result boxing is the core layer's own.
template <class T>
T run_with_timeout(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  namespace detail = vorn_core::detail;
  boost::asio::io_context context;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr error;
  std::optional<detail::Boxed<T>> value;
  bool is_done = false;
  boost::asio::co_spawn(context, detail::boxed(std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr failure, std::optional<detail::Boxed<T>> result) {
                              error = failure;
                              value = std::move(result);
                              is_done = true;
                            }));
  context.run_for(limit);
  if (!is_done) {
    cancel.emit(boost::asio::cancellation_type::terminal);
    context.run_for(std::chrono::seconds(1));
    throw CoroutineTimedOut("coroutine did not finish within " +
                            std::to_string(std::chrono::duration<double>(limit).count()) + " s");
  }
  if (error) std::rethrow_exception(error);
  return detail::unbox<T>(value);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return run_with_timeout(std::move(task), std::chrono::seconds(30));
}

// Runs a coroutine function (a lambda returning an awaitable), keeping it alive meanwhile.
template <class Function>
  requires std::is_invocable_v<Function&>
auto run(Function function) {
  return run(function());
}

template <class Function>
  requires std::is_invocable_v<Function&>
auto run_with_timeout(Function function, std::chrono::steady_clock::duration limit) {
  return run_with_timeout(function(), limit);
}

// Waits `ms` milliseconds on the running coroutine's executor.
inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vorn_test
