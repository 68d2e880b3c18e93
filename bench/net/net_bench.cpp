// Transport figures: keep-alive request cost, server-sent events parsing throughput,
// memory per open streaming request. See docs/PERFORMANCE.md for how to read them.

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "support/fake_server.hpp"
#include "thread_times.hpp"

// Live heap bytes allocated by the benchmark thread (the client's thread; the fake
// server runs on its own), so the server's memory does not count.
namespace {
// Sum of usable sizes of blocks allocated minus blocks freed by any thread while its thread-local
// flag was set. Only the client's thread sets the flag, so the fake server thread never changes
// it.
std::atomic<long long> client_heap_bytes{0};
thread_local bool is_client_thread = false;
}  // namespace

// Replaces global new for the whole program. A zero-byte request still gets a distinct block, and
// each block counts by its usable size, which can exceed the size requested.
void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (!memory) throw std::bad_alloc();
  if (is_client_thread) client_heap_bytes += static_cast<long long>(malloc_usable_size(memory));
  return memory;
}
// Frees are subtracted under the same per-thread flag that new uses, and only for non-null
// pointers.
void operator delete(void* memory) noexcept {
  if (memory && is_client_thread) client_heap_bytes -= static_cast<long long>(malloc_usable_size(memory));
  std::free(memory);
}
// Sized delete forwards to the plain form so both are counted alike.
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Builds a JSON text of exactly `size` bytes: a 22-byte prefix, then size − 24 'x', then the
// 2-byte closing `"}`. For 2048 that is 2,024 'x'. The size must be at least 24.
std::string json_of_size(std::size_t size) {
  std::string text = R"({"model":"m","input":")";
  text += std::string(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

void KeepAliveJsonRequest(benchmark::State& state) {
  vorn_test::FakeServer server;
  server.on("POST", "/v1/responses", vorn_test::FakeReply::text(json_of_size(2048), 200, "application/json"));
  asio::io_context io;
  vorn_net::HttpClient client({.proxy = vorn_net::ProxySettings{}});
  // Built once outside the loop, so the timed loop measures only sending and receiving.
  const vorn_net::Request request = vorn_net::Request::json("POST", server.url("/v1/responses"),
                                                            vorn_net::Json::parse(json_of_size(2048)))
                                        .with_header("Authorization", "Bearer sk-bench");
  std::size_t received = 0;
  const ThreadCpuTimes before = thread_cpu_times();
  for (auto _ : state) {
    // Rethrowing in the completion handler makes a failed request escape io.run() and stop the
    // benchmark instead of counting as a zero-byte reply.
    asio::co_spawn(io, client.send(request), [&](std::exception_ptr error, vorn_net::Response response) {
      if (error) std::rethrow_exception(error);
      received += response.body.size();
    });
    io.restart();
    io.run();
  }
  const ThreadCpuTimes after = thread_cpu_times();
  // A single accepted connection across all iterations shows that every request after the first
  // reused the kept-alive socket.
  if (server.accepted_connections() != 1) state.SkipWithError("the connection was not reused");
  const auto iterations = static_cast<double>(state.iterations());
  // Per-request CPU time of this thread, split into user and kernel time. Wall time is reported
  // too, because each request also waits on the server thread.
  state.counters["user_us"] = (after.user_us - before.user_us) / iterations;
  state.counters["system_us"] = (after.system_us - before.system_us) / iterations;
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}
BENCHMARK(KeepAliveJsonRequest)->UseRealTime()->MinTime(2.0);

void ParseSse(benchmark::State& state, const std::string& stream, std::size_t piece) {
  std::size_t events = 0;
  for (auto _ : state) {
    vorn_net::SseParser parser;
    // The stream is fed in fixed slices, so events straddle slice boundaries. Draining after every
    // feed hands out each event as soon as its last slice arrives; the final slice is shorter.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      parser.feed(std::string_view(stream).substr(at, piece));
      while (auto event = parser.next()) {
        benchmark::DoNotOptimize(event->data.data());
        ++events;
      }
    }
    parser.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
  // With the rate flag this is events per second, summed over all iterations.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void SseSmallEvents(benchmark::State& state) {
  // 100-byte events, as token deltas are: "data: {...}\n\n".
  std::string stream;
  const std::string prefix = R"(data: {"type":"delta","text":")";
  // The event is repeated until the stream reaches at least 8 MiB (8,388,608 bytes).
  const std::string event = prefix + std::string(100 - prefix.size() - 5, 'a') + "\"}\n\n";
  while (stream.size() < (std::size_t{8} << 20)) stream += event;
  ParseSse(state, stream, 16 * 1024);
}
BENCHMARK(SseSmallEvents)->Unit(benchmark::kMillisecond);

void SseOneTenMegabyteEvent(benchmark::State& state) {
  // A single event of 10,485,768 bytes reaches the parser in 641 slices of at most 16 KiB, so the
  // parser must accumulate one data field across all of them.
  std::string stream = "data: " + std::string(10 << 20, 'b') + "\n\n";
  ParseSse(state, stream, 16 * 1024);
}
BENCHMARK(SseOneTenMegabyteEvent)->Unit(benchmark::kMillisecond);

// Opens `range(0)` streaming requests at once, reads the first event of each, and
// reports the client heap held per open stream.
void OpenStreamsMemory(benchmark::State& state) {
  // The soft open-file limit is raised to the hard limit because each of the 1,000 streams holds
  // at least one socket descriptor.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const auto count = static_cast<std::size_t>(state.range(0));
  vorn_test::FakeServer server;
  // The first event arrives at once and the second only after 60 s, so each stream is still open
  // when memory is measured.
  vorn_test::FakeReply stalled = vorn_test::FakeReply::sse({});
  stalled.pieces = {{"data: {\"type\":\"start\"}\n\n", 0ms}, {"data: end\n\n", 60s}};
  server.on("GET", "/stream", stalled);
  double per_stream = 0;
  for (auto _ : state) {
    // The flag is set before the client is created, so the client's own allocations are counted
    // too.
    is_client_thread = true;
    asio::io_context io;
    auto client = std::make_unique<vorn_net::HttpClient>(vorn_net::ClientOptions{.proxy = vorn_net::ProxySettings{}});
    std::vector<std::optional<vorn_net::ResponseStream>> streams(count);
    std::vector<std::unique_ptr<vorn_net::SseReader>> readers(count);
    std::size_t opened = 0;
    const long long before = client_heap_bytes;
    for (std::size_t i = 0; i < count; ++i) {
      // Each coroutine opens a stream, wraps it in a reader and waits for its first event; the
      // streams and readers are kept in the vectors so they stay open after the coroutine ends.
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        vorn_net::Request request{.url = server.url("/stream")};
        streams[i].emplace(co_await client->stream(std::move(request)));
        readers[i] = std::make_unique<vorn_net::SseReader>(*streams[i]);
        auto first = co_await readers[i]->next();
        if (first) ++opened;
      }, asio::detached);
    }
    io.run();
    // Heap held while all streams are open. For example, 50,000,000 bytes over 1,000 streams gives
    // 50,000 per stream.
    const long long held = client_heap_bytes - before;
    if (opened != count) state.SkipWithError("not every stream opened");
    per_stream = static_cast<double>(held) / static_cast<double>(count);
    // Each reader was built on its stream, so the readers go first. The client is destroyed before
    // the flag is cleared so its frees are counted against the same total.
    readers.clear();
    streams.clear();
    client.reset();
    is_client_thread = false;
  }
  state.counters["client_heap_bytes_per_stream"] = per_stream;
}
// A single iteration, because each one opens 1,000 connections and the figure is memory, not time.
BENCHMARK(OpenStreamsMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
