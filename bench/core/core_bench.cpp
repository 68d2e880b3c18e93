// What the core layer adds to every call: the retry wrapper (with and without a time
// limit) around an operation that succeeds at once, and a queue hand-over between
// coroutines, each measured against the bare coroutine on one io_context.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn_core/async.hpp"
#include "vorn_core/retry.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<int> succeed() { co_return 42; }

template <class Body>
void run_loop(benchmark::State& state, Body body) {
  asio::io_context context;
  for (auto _ : state) {
    asio::co_spawn(context, body(), asio::detached);
    context.run();
    context.restart();
  }
}

void BareCall(benchmark::State& state) {
  run_loop(state, []() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await succeed()); });
}
BENCHMARK(BareCall);

void RetryWithoutTimeLimit(benchmark::State& state) {
  const vorn_core::RetryConfig config{.max_retries = 3};
  run_loop(state, [&config]() -> asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await vorn_core::retry(succeed, config));
  });
}
BENCHMARK(RetryWithoutTimeLimit);

void RetryWithTimeLimit(benchmark::State& state) {
  const vorn_core::RetryConfig config{.max_retries = 3, .timeout = 30.0};
  run_loop(state, [&config]() -> asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await vorn_core::retry(succeed, config));
  });
}
BENCHMARK(RetryWithTimeLimit);

// Items per second through a bounded queue from one producer to one consumer.
void QueueHandOver(benchmark::State& state) {
  const int items = 1000;
  asio::io_context context;
  for (auto _ : state) {
    vorn_core::AsyncQueue<int> queue(16);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < items; ++i) co_await queue.push(i);
          queue.close();
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          while (auto item = co_await queue.pop()) benchmark::DoNotOptimize(*item);
        },
        asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(QueueHandOver);

}  // namespace

BENCHMARK_MAIN();
