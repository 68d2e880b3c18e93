// Throughput of the text forms on the request path: the host-form JSON writer and reader,
// and base64 of attachment-sized payloads.
#include <benchmark/benchmark.h>

#include <string>

#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"

namespace {

pystyle::Json chat_request(int messages) {
  pystyle::Json body = {{"model", "gpt-5"}, {"temperature", 0.7}, {"messages", pystyle::Json::array()}};
  for (int i = 0; i < messages; ++i) {
    body["messages"].push_back({{"role", i % 2 ? "assistant" : "user"},
                                {"content", "Message number " + std::to_string(i) +
                                                " with some text, a quote \" and caf\xC3\xA9 \xF0\x9F\x98\x80."}});
  }
  return body;
}

std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}

void BM_Dumps(benchmark::State& state) {
  const pystyle::Json body = chat_request(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = pystyle::dumps(body);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Dumps)->Arg(10)->Arg(1000);

// Large texts are dominated by fresh allocations; writing into a reused buffer shows the
// writer's own cost.
void BM_DumpToReusedBuffer(benchmark::State& state) {
  const pystyle::Json body = chat_request(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    pystyle::dump_to(text, body);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DumpToReusedBuffer)->Arg(1000);

void BM_Loads(benchmark::State& state) {
  const std::string text = pystyle::dumps(chat_request(static_cast<int>(state.range(0))), {.ensure_ascii = false});
  for (auto _ : state) benchmark::DoNotOptimize(pystyle::loads(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Loads)->Arg(10)->Arg(1000);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pystyle::b64encode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = pystyle::b64encode(payload(static_cast<std::size_t>(state.range(0))));
  const bool validate = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(pystyle::b64decode(text, validate));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Args({1 << 10, 1})->Args({1 << 20, 1})->Args({1 << 20, 0});

}  // namespace

BENCHMARK_MAIN();
