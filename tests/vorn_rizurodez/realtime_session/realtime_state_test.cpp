/*
 * Exercises RealtimeState inside a coroutine runner. The interruption, console mode and session
 * handler fields are read and written through awaitable getters and setters. Termination is set
 * and read without awaiting but waited on through wait_terminated, and each field has its own
 * lock. Tests spawn detached coroutines on the same executor, then sleep a few milliseconds so
 * those coroutines get to run before the checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;

TEST(RealtimeState, StartsClearAndStoresValuesUnchanged) {
  vorn_test::run([]() -> asio::awaitable<void> {
    RealtimeState state;
    // The defaults are no interruption, console mode ACTIVITY and a null session handler.
    EXPECT_FALSE(co_await state.get_interruption());
    EXPECT_EQ(co_await state.get_console_mode(), RealtimeEventType::ACTIVITY);
    EXPECT_TRUE((co_await state.get_session_handler()).is_null());
    EXPECT_FALSE(state.get_terminated());
    co_await state.set_interruption(true);
    co_await state.set_console_mode(RealtimeEventType::OUTPUT);
    Json handle{{"handle", "h-1"}};
    co_await state.set_session_handler(handle);
    EXPECT_TRUE(co_await state.get_interruption());
    EXPECT_EQ(co_await state.get_console_mode(), RealtimeEventType::OUTPUT);
    EXPECT_EQ(co_await state.get_session_handler(), handle);
  });
}

TEST(RealtimeState, TerminationWakesEveryWaiterAndStays) {
  vorn_test::run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<RealtimeState>();
    auto executor = co_await asio::this_coro::executor;
    int woken = 0;
    auto waiter = [](std::shared_ptr<RealtimeState> shared, int* count) -> asio::awaitable<void> {
      co_await shared->wait_terminated();
      ++*count;
    };
    // Three waiters are parked before termination, and the 2 ms sleep lets each reach
    // wait_terminated first.
    for (int i = 0; i < 3; ++i) asio::co_spawn(executor, waiter(state, &woken), asio::detached);
    co_await vorn_test::sleep_ms(2);
    EXPECT_EQ(woken, 0);
    state->set_terminated();
    // A second set_terminated must not wake anyone twice, so woken still ends at 3.
    state->set_terminated();
    co_await vorn_test::sleep_ms(2);
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(state->get_terminated());
    co_await state->wait_terminated();  // returns at once
    // The termination flag belongs to each RealtimeState, so a fresh one starts clear.
    EXPECT_FALSE(RealtimeState().get_terminated());
  });
}

TEST(RealtimeState, EachFieldHasItsOwnLock) {
  vorn_test::run([]() -> asio::awaitable<void> {
    RealtimeState state;
    RealtimeState other;
    // try_lock yields a handle only when the interruption lock was free, and the early return
    // keeps the test from hanging if it was not.
    auto held = state.interruption_lock().try_lock();
    EXPECT_TRUE(held);
    if (!held) co_return;
    // Other fields and other records go on while `interruption` is held.
    co_await state.set_session_handler(Json("h"));
    EXPECT_EQ(co_await state.get_console_mode(), RealtimeEventType::ACTIVITY);
    EXPECT_FALSE(co_await other.get_interruption());
    bool read = false;
    auto executor = co_await asio::this_coro::executor;
    auto reader = [](RealtimeState* shared, bool* done) -> asio::awaitable<void> {
      co_await shared->get_interruption();
      *done = true;
    };
    // The reader blocks on the held interruption lock, so read stays false until held is unlocked.
    asio::co_spawn(executor, reader(&state, &read), asio::detached);
    co_await vorn_test::sleep_ms(2);
    EXPECT_FALSE(read);
    held->unlock();
    co_await vorn_test::sleep_ms(2);
    EXPECT_TRUE(read);
  });
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
