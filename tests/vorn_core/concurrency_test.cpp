/*
 * Tests the concurrency helpers parallel_gather, with_timeout, TaskGroup, asyncify, run_blocking,
 * run_sync, syncify and is_cancellation. Timer-based helpers make tasks that finish, fail or hang
 * after a set delay. hang records whether it was ended by operation_aborted, and this is how the
 * tests check that a helper cancelled the work it gave up on. Each test drives its coroutines to
 * completion with vorn_test::run or with a local io_context.
 */
#include "vorn_core/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> value_after(int value, int ms) {
  // Suspends on a steady_timer of the caller's executor, so cancelling the caller aborts this
  // wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> fail_after(std::string message, int ms) {
  co_await value_after(0, ms);
  // The throw comes only after the delay, so the ms values set the order in which tasks fail.
  throw std::runtime_error(message);
}

// Waits long; records whether it was cancelled.
asio::awaitable<int> hang(std::atomic<bool>& was_cancelled) {
  try {
    // The 10 s wait is far past every limit in these tests, so in practice this ends only by
    // cancellation.
    co_return co_await value_after(0, 10'000);
  } catch (const boost::system::system_error& error) {
    was_cancelled = error.code() == asio::error::operation_aborted;
    // Rethrown so that the awaiting helper still sees the cancellation.
    throw;
  }
}

// Turns an int task into a void one, so the helpers can be tested with void results.
asio::awaitable<void> discard(asio::awaitable<int> task) { co_await std::move(task); }

asio::awaitable<void> count_after(int& finished, int ms) {
  co_await value_after(0, ms);
  ++finished;
}

TEST(ParallelGather, GivesResultsInArgumentOrderNotCompletionOrder) {
  // The 30 ms task finishes last, yet its value comes first; the void task yields std::monostate
  // in its slot.
  auto [slow, fast, none] = vorn_test::run([]() -> asio::awaitable<std::tuple<int, int, std::monostate>> {
    co_return co_await vorn_core::parallel_gather(value_after(1, 30), value_after(2, 1),
                                                  []() -> asio::awaitable<void> { co_return; }());
  });
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(fast, 2);
  (void)none;

  auto list = vorn_test::run([]() -> asio::awaitable<std::vector<int>> {
    std::vector<asio::awaitable<int>> tasks;
    // Delays of 20, 15, 10 and 5 ms make the completion order 3, 2, 1, 0, yet the results come
    // back as 0, 1, 2, 3.
    for (int i = 0; i < 4; ++i) tasks.push_back(value_after(i, 20 - 5 * i));
    co_return co_await vorn_core::parallel_gather(std::move(tasks));
  });
  EXPECT_EQ(list, (std::vector<int>{0, 1, 2, 3}));
  // An empty range gives an empty vector.
  EXPECT_TRUE(vorn_test::run(vorn_core::parallel_gather(std::vector<asio::awaitable<int>>{})).empty());
}

TEST(ParallelGather, FirstFailureLeavesAndSiblingsAreCancelled) {
  std::atomic<bool> fixed_sibling_cancelled{false}, ranged_sibling_cancelled{false};
  try {
    // first fails at 5 ms, well before second at 50 ms, so only first reaches the caller and the
    // hanging sibling is cancelled.
    vorn_test::run(vorn_core::parallel_gather(hang(fixed_sibling_cancelled), fail_after("first", 5),
                                              fail_after("second", 50)));
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_TRUE(fixed_sibling_cancelled);

  std::vector<asio::awaitable<int>> tasks;
  tasks.push_back(hang(ranged_sibling_cancelled));
  tasks.push_back(fail_after("ranged", 5));
  // The range overload must behave the same way.
  EXPECT_THROW(vorn_test::run(vorn_core::parallel_gather(std::move(tasks))), std::runtime_error);
  EXPECT_TRUE(ranged_sibling_cancelled);
}

TEST(WithTimeout, CancelsAHangingTaskAndRaisesTimeoutError) {
  std::atomic<bool> was_cancelled{false};
  try {
    // The 10 ms limit expires long before hang's 10 s wait would.
    vorn_test::run(vorn_core::with_timeout(hang(was_cancelled), 10ms));
    FAIL() << "no error";
  } catch (const vorn_core::TimeoutErrorKind& kind) {
    ASSERT_NE(vorn_core::as_base_error(kind), nullptr);
    EXPECT_EQ(vorn_core::as_base_error(kind)->class_name(), "TimeoutError");
  }
  EXPECT_TRUE(was_cancelled);
  // A task that finishes within the limit gives its value, and one that fails gives its own error,
  // not TimeoutError.
  EXPECT_EQ(vorn_test::run(vorn_core::with_timeout(value_after(5, 1), 1s)), 5);
  EXPECT_THROW(vorn_test::run(vorn_core::with_timeout(fail_after("own", 1), 1s)), std::runtime_error);
}

// A task that outlives the limit because it shields itself from cancellation.
asio::awaitable<int> stubborn(int value, int ms) {
  // With cancellation disabled, the timer ignores the timeout's cancellation and runs its full
  // delay.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_return co_await value_after(value, ms);
}

struct NoDefault {
  explicit NoDefault(int value) : value(value) {}
  int value;
};

asio::awaitable<NoDefault> no_default_after(int value, int ms) { co_return NoDefault(co_await value_after(value, ms)); }

TEST(WithTimeout, KeepsAValueThatCameAfterTheLimitAndTakesAnyResultType) {
  // The 5 ms limit passes, but the task still returns 7 at 30 ms, and with_timeout hands that
  // value back instead of throwing.
  EXPECT_EQ(vorn_test::run(vorn_core::with_timeout(stubborn(7, 30), 5ms)), 7);
  // NoDefault has no default constructor, so with_timeout must not need one for its result type.
  EXPECT_EQ(vorn_test::run(vorn_core::with_timeout(no_default_after(3, 1), 1s)).value, 3);
  EXPECT_NO_THROW(vorn_test::run(vorn_core::with_timeout(discard(value_after(1, 1)), 1s)));
  std::atomic<bool> was_cancelled{false};
  // A void task that hangs still times out and is cancelled.
  EXPECT_THROW(vorn_test::run(vorn_core::with_timeout(discard(hang(was_cancelled)), 5ms)), vorn_core::TimeoutError);
  EXPECT_TRUE(was_cancelled);
}

TEST(WithTimeout, CallerCancellationPassesThroughAsTheTasksOwnFailure) {
  std::atomic<bool> was_cancelled{false};
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  // The 10 s limit is never reached because the caller cancels at 10 ms.
  asio::co_spawn(context, vorn_core::with_timeout(hang(was_cancelled), 10s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, int) { outcome = error; }));
  asio::steady_timer trigger(context, 10ms);
  trigger.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  // run_for bounds the test at 5 s in case the cancellation does not end the task.
  context.run_for(5s);
  ASSERT_TRUE(outcome);
  // The outcome is a cancellation and not TimeoutError, since the limit never expired.
  EXPECT_TRUE(vorn_core::is_cancellation(outcome));
  EXPECT_TRUE(was_cancelled);
}

TEST(TaskGroup, FailureCancelsSiblingsAndRaisesTheGroupOfRealFailures) {
  std::atomic<bool> sibling_cancelled{false};
  try {
    vorn_test::run([&]() -> asio::awaitable<void> {
      vorn_core::TaskGroup group(co_await asio::this_coro::executor);
      group.spawn(discard(hang(sibling_cancelled)));
      group.spawn(discard(fail_after("broken", 5)));
      co_await group.wait();
    });
    FAIL() << "no error";
  } catch (const vorn_core::ExceptionGroup& group) {
    // The hanging sibling ends by cancellation, which the group leaves out, so the group holds
    // only the one real failure.
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[0]), "broken");
    EXPECT_EQ(group.message(), "unhandled errors in a TaskGroup (1 sub-exception)");
  }
  EXPECT_TRUE(sibling_cancelled);

  int finished = 0;
  vorn_test::run([&]() -> asio::awaitable<void> {
    vorn_core::TaskGroup group(co_await asio::this_coro::executor);
    // With delays of 0, 1 and 2 ms, wait() returns only after all three tasks have counted.
    for (int i = 0; i < 3; ++i) group.spawn(count_after(finished, i));
    co_await group.wait();
  });
  EXPECT_EQ(finished, 3);
}

TEST(Asyncify, RunsOffTheLoopAndResumesOnTheCallersThread) {
  const auto test_thread = std::this_thread::get_id();
  std::thread::id work_thread, resumed_thread;
  auto blocking = vorn_core::asyncify([&](int x, std::string suffix) {
    work_thread = std::this_thread::get_id();
    if (x < 0) throw std::invalid_argument("negative");
    return std::to_string(x) + suffix;
  });
  auto text = vorn_test::run([&]() -> asio::awaitable<std::string> {
    auto result = co_await blocking(41, "!");
    resumed_thread = std::this_thread::get_id();
    co_return result;
  });
  EXPECT_EQ(text, "41!");
  // The callable ran on another thread, yet the coroutine resumed on the test thread.
  EXPECT_NE(work_thread, test_thread);
  EXPECT_EQ(resumed_thread, test_thread);
  // An exception thrown by the callable reaches the awaiting coroutine.
  EXPECT_THROW(vorn_test::run(blocking(-1, "")), std::invalid_argument);
}

// Short-lived loops, each ended and destroyed as soon as its one result arrived from a
// worker thread: the worker must be out of the loop by then (a thread-sanitizer build
// reports it otherwise).
TEST(Asyncify, ALoopMayEndAsSoonAsTheResultArrives) {
  auto square = vorn_core::asyncify([](int x) { return x * x; });
  // 300 rounds give a worker that is still inside the loop many chances to touch a destroyed
  // io_context.
  for (int i = 0; i < 300; ++i) {
    std::optional<int> result;
    {
      asio::io_context context;
      // The handler only stores the value; run() returns once the value is delivered, and the loop
      // is destroyed at the closing brace.
      asio::co_spawn(context, square(i), [&](std::exception_ptr, int value) { result = value; });
      context.run();
    }
    ASSERT_EQ(result, i * i);
  }
}

// A caller that may abandon the call goes on at its time limit while the call is still held;
// its loop is gone by the time the call ends, and the outcome, a value or an error, goes to
// `on_dropped` on the worker.
TEST(RunBlocking, AnAbandoningCallerEndsAtOnceAndTheOutcomeIsDropped) {
  for (const bool fails : {false, true}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> has_finished{false};
    std::atomic<bool> was_cancelled{false};
    std::promise<std::string> dropped;
    auto work = [released, fails, &has_finished]() -> int {
      // The work blocks until it is released, so it is still running when the 50 ms limit expires.
      released.wait();
      has_finished = true;
      if (fails) throw std::runtime_error("late failure");
      return 7;
    };
    vorn_core::Abandoning abandoning{
        .on_cancel = [&was_cancelled] { was_cancelled = true; },
        .on_dropped = [&dropped](std::exception_ptr error) {
          dropped.set_value(error ? vorn_core::message_of(error) : "<value>");
        }};
    auto call = vorn_core::run_blocking(work, std::move(abandoning));
    // The outer 20 s bound keeps the test from hanging if the caller waits for the held work
    // instead of going on.
    EXPECT_THROW(vorn_test::run_with_timeout(vorn_core::with_timeout(std::move(call), 50ms), 20s),
                 vorn_core::TimeoutError);
    EXPECT_TRUE(was_cancelled);
    EXPECT_FALSE(has_finished);  // the caller went on while the call was held
    // Releasing lets the work finish on the worker thread; its value or exception now goes to
    // on_dropped.
    release.set_value();
    auto outcome = dropped.get_future();
    // 20 s bounds the wait for the worker's late report.
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), fails ? "late failure" : "<value>");
  }
}

TEST(Syncify, RunsACoroutineToTheEndFromBlockingCode) {
  // run_sync drives the coroutine from plain blocking code and returns its value; syncify turns a
  // coroutine function into a blocking one.
  EXPECT_EQ(vorn_core::run_sync(value_after(7, 1)), 7);
  auto add = vorn_core::syncify([](int a, int b) -> asio::awaitable<int> { co_return a + b; });
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_THROW(vorn_core::run_sync(fail_after("sync", 1)), std::runtime_error);
}

TEST(IsCancellation, RecognisesOnlyOperationAborted) {
  EXPECT_TRUE(vorn_core::is_cancellation(
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(vorn_core::is_cancellation(
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset))));
  EXPECT_FALSE(vorn_core::is_cancellation(std::make_exception_ptr(vorn_core::TimeoutError("t"))));
  // A null exception_ptr does not count as a cancellation.
  EXPECT_FALSE(vorn_core::is_cancellation(nullptr));
}

}  // namespace
