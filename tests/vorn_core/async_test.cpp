/*
 * Tests the coroutine primitives AsyncMutex, AsyncEvent and AsyncQueue on a Boost.Asio io_context,
 * above all how each one behaves when a waiter is cancelled. Most tests spawn waiters with
 * spawn_cancellable and step the loop with poll() so every coroutine reaches its suspension point.
 * They then emit a terminal cancellation and read the Outcome that the completion handler filled.
 * The hand-over tests post the release and the cancellation together, so both happen before the
 * waiter resumes.
 */
#include "vorn_core/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The outcome of a coroutine spawned with its own cancellation signal.
struct Outcome {
  bool is_done = false;
  bool was_aborted = false;
  // Holds what() of any failure that is not a cancellation, so an unexpected error shows in the
  // test output instead of passing as aborted.
  std::string other_error;
};

// `task` is an awaitable or a coroutine function (kept alive by co_spawn).
template <class Task>
void spawn_cancellable(asio::io_context& context, asio::cancellation_signal& signal, Task task,
                       Outcome& outcome) {
  // The completion handler is bound to the signal's slot, so emitting on the signal cancels
  // whatever operation the coroutine is suspended on.
  asio::co_spawn(context, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr error, auto&&...) {
                   outcome.is_done = true;
                   // A null exception_ptr means the coroutine ran to its end.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& failure) {
                     // Cancellation surfaces as a system_error carrying operation_aborted; any
                     // other code is recorded as a separate error.
                     outcome.was_aborted = failure.code() == asio::error::operation_aborted;
                     if (!outcome.was_aborted) outcome.other_error = failure.what();
                   } catch (const std::exception& failure) {
                     outcome.other_error = failure.what();
                   }
                 }));
}

// Each worker holds the lock across a 5 ms sleep, so without serialisation the trace would
// interleave as a+, b+, and so on; the expected trace also fixes the first-come order a, b, c.
TEST(AsyncMutex, SerialisesCriticalSectionsInArrivalOrder) {
  vorn_core::AsyncMutex mutex;
  std::vector<std::string> trace;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    trace.push_back(name + "+");
    co_await vorn_test::sleep_ms(5);
    trace.push_back(name + "-");
  };
  asio::io_context context;
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(context, worker(name), asio::detached);
  context.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesAndTheLockPassesOn) {
  vorn_core::AsyncMutex mutex;
  asio::io_context context;
  // The lock is taken up front, so both spawned coroutines have to queue behind it.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel_first;
  Outcome first, second;
  spawn_cancellable(context, cancel_first,
                    [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); }, first);
  bool second_got_lock = false;
  asio::cancellation_signal never_emitted;
  spawn_cancellable(context, never_emitted,
                    [&]() -> asio::awaitable<void> {
                      auto guard = co_await mutex.lock();
                      second_got_lock = true;
                    },
                    second);
  // poll() runs ready work without blocking, which is enough for both coroutines to suspend in
  // lock().
  context.poll();
  cancel_first.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(first.is_done);
  EXPECT_TRUE(first.was_aborted);
  // Releasing now must skip the cancelled first waiter and hand the lock to the second.
  held->unlock();
  context.run();
  EXPECT_TRUE(second_got_lock);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancellationAfterTheHandOverReleasesTheLock) {
  vorn_core::AsyncMutex mutex;
  asio::io_context context;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  Outcome waiter;
  spawn_cancellable(context, cancel, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); },
                    waiter);
  context.poll();
  // The lock is handed over and the waiter is cancelled before it resumes (from the
  // loop's own thread, where the cancellation is delivered at once).
  asio::post(context, [&] {
    held->unlock();
    cancel.emit(asio::cancellation_type::terminal);
  });
  context.run();
  EXPECT_TRUE(waiter.was_aborted);
  // The waiter was given the lock but ended before using it, so the mutex must come out unlocked
  // and not stay locked with no owner to release it.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncEvent, SetWakesEveryWaiterAndCancelledOnesLeave) {
  vorn_core::AsyncEvent event;
  asio::io_context context;
  int woken = 0;
  asio::cancellation_signal cancel;
  Outcome cancelled;
  // event.wait() is spawned directly as an awaitable, next to two coroutines that wait and then
  // count.
  spawn_cancellable(context, cancel, event.wait(), cancelled);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await event.wait();
          ++woken;
        },
        asio::detached);
  }
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(cancelled.was_aborted);
  // Nothing wakes before set(), and the cancelled waiter must not be counted.
  EXPECT_EQ(woken, 0);
  event.set();
  context.run();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(event.is_set());
  // Once set, waits return at once.
  vorn_test::run(event.wait());
}

TEST(AsyncQueue, DeliversInOrderAndEndsAfterCloseWithEverythingDrained) {
  // With capacity 2, the producer's third push suspends until the consumer pops, so this loop
  // exercises waiting for room.
  vorn_core::AsyncQueue<int> queue(2);
  std::vector<int> received;
  vorn_test::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= 5; ++i) co_await queue.push(i);  // waits for room after two
      // Closing ends the consumer's loop only after the queued items are drained: pop yields
      // nullopt once the queue is both empty and closed.
      queue.close();
    }, asio::detached);
    while (auto item = co_await queue.pop()) received.push_back(*item);
  });
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
  // After close, push throws QueueClosedError, while try_push reports false without throwing.
  EXPECT_THROW(vorn_test::run(queue.push(6)), vorn_core::QueueClosedError);
  EXPECT_FALSE(queue.try_push(6));
}

TEST(AsyncQueue, CloseKeepsItemsOfPushesThatWereWaitingForRoom) {
  vorn_core::AsyncQueue<std::string> queue(1);
  asio::io_context context;
  ASSERT_TRUE(queue.try_push("first"));
  // This push finds the single slot taken and waits for room.
  asio::co_spawn(context, queue.push("second"), asio::detached);
  context.poll();
  // size() counts only the stored items, not the item of the waiting push.
  EXPECT_EQ(queue.size(), 1u);
  // Closing while the push waits still lets its item in, behind first.
  queue.close();
  context.run();
  EXPECT_EQ(queue.try_pop(), "first");
  EXPECT_EQ(queue.try_pop(), "second");
  // With both items taken, pop on the closed, empty queue returns nullopt at once.
  EXPECT_EQ(vorn_test::run(queue.pop()), std::nullopt);
}

TEST(AsyncQueue, CancelledPopLosesNoItem) {
  vorn_core::AsyncQueue<int> queue;
  asio::io_context context;
  asio::cancellation_signal cancel;
  Outcome popper;
  spawn_cancellable(context, cancel, queue.pop(), popper);
  context.poll();
  // The pop is cancelled while the queue is still empty.
  cancel.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(popper.was_aborted);
  ASSERT_TRUE(queue.try_push(7));
  // The pushed item stays in the queue and does not go to the cancelled popper.
  EXPECT_EQ(queue.try_pop(), 7);
}

TEST(AsyncQueue, CancellationAfterTheHandOverPutsTheItemBack) {
  vorn_core::AsyncQueue<int> queue;
  asio::io_context context;
  asio::cancellation_signal cancel;
  Outcome popper;
  spawn_cancellable(context, cancel, queue.pop(), popper);
  context.poll();
  // The item reaches the waiting popper, which is cancelled before it resumes.
  asio::post(context, [&] {
    EXPECT_TRUE(queue.try_push(42));
    cancel.emit(asio::cancellation_type::terminal);
  });
  context.run();
  EXPECT_TRUE(popper.was_aborted);
  // The handed-over item goes back into the queue, so a later try_pop still finds 42.
  EXPECT_EQ(queue.try_pop(), 42);
}

TEST(AsyncQueue, CancelledPushWaitingForRoomLeavesAndIsNotQueued) {
  vorn_core::AsyncQueue<int> queue(1);
  asio::io_context context;
  ASSERT_TRUE(queue.try_push(1));
  asio::cancellation_signal cancel;
  Outcome pusher;
  spawn_cancellable(context, cancel, queue.push(2), pusher);
  context.poll();
  // The push that is waiting for room on the full queue is cancelled.
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  EXPECT_TRUE(pusher.was_aborted);
  EXPECT_EQ(queue.try_pop(), 1);
  // Only the first item is there; the cancelled push added nothing.
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(AsyncQueue, DestroyedQueueReleasesItsWaiters) {
  asio::io_context context;
  Outcome popper;
  asio::cancellation_signal unused;
  {
    vorn_core::AsyncQueue<int> queue;
    spawn_cancellable(context, unused, queue.pop(), popper);
    // The queue goes out of scope while pop is still waiting on it.
    context.poll();
  }
  context.run();
  // The destroyed queue completes its pending pop with operation_aborted and does not leave it
  // suspended.
  EXPECT_TRUE(popper.was_aborted);
}

}  // namespace
