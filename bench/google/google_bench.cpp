// Client cost of one Google invoker call next to the OpenAI invoker's, in one process:
// a non-streamed call whose answer is the OpenAI benchmark's 2 KB text, and a stream of
// 2,000 text chunks (Gen AI sends one whole response object per chunk), each read down to
// the answer's text through an event emitter. Both invokers run against in-process
// loopback servers; the CPU column is the benchmark thread's alone.
//
//   build/bench/google/vorn_google_bench                       # Google Benchmark, all four
//   build/bench/google/vorn_google_bench --fixed google-stream 5   # exactly 5 calls, for callgrind:
//   valgrind --tool=callgrind --toggle-collect='*run_fixed_calls*' build/bench/google/vorn_google_bench --fixed google-stream 5
//
// With `--fixed`, only the calls themselves are counted (the toggle), not the server
// thread; (count(N) - count(1)) / (N - 1) is the cost of one call.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "replies.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::lm_invoker::BaseLMInvoker;

constexpr const char* kPrompt = "Tell me a three sentence bedtime story about a unicorn.";
constexpr const char* kModel = "gemini-bench";

// The completion handler keeps either the error or the value, so a failed call rethrows here
// instead of being lost inside the io_context.
template <class Result>
Result run_on(asio::io_context& io, asio::awaitable<Result> task) {
  std::optional<Result> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result value) {
    failure = error;
    if (!error) result = std::move(value);
  });
  // A previous run() leaves the context stopped, so it must be restarted before each call can run.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  // This is reached when the context runs out of work before the completion handler has fired.
  if (!result) throw std::runtime_error("the call did not finish");
  return std::move(*result);
}

// The total is the 36 prompt tokens plus the output tokens, for example 36 + 87 = 123 for the
// plain reply.
Json google_usage_block(int output_tokens) {
  return {{"promptTokenCount", 36}, {"candidatesTokenCount", output_tokens}, {"totalTokenCount", 36 + output_tokens},
          {"promptTokensDetails", Json::array({{{"modality", "TEXT"}, {"tokenCount", 36}}})}};
}

// Only the last chunk carries "finishReason"; output_tokens is the running count, so each chunk
// reports the usage so far.
Json google_chunk(const std::string& text, bool is_last, int output_tokens) {
  Json candidate = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
  if (is_last) candidate["finishReason"] = "STOP";
  return {{"candidates", Json::array({std::move(candidate)})},
          {"usageMetadata", google_usage_block(output_tokens)},
          {"modelVersion", "gemini-bench-001"},
          {"responseId", "c0ffee-bench-response"}};
}

// The OpenAI stream's text cut into its deltas again: a word each, a space before all but the first.
std::vector<std::string> stream_deltas() {
  // The text is split on whitespace, so "Once upon a" yields "Once", " upon" and " a".
  std::vector<std::string> deltas;
  std::istringstream words(vorn_bench::stream_reply_text());
  std::string word;
  while (words >> word) deltas.push_back(deltas.empty() ? word : " " + word);
  return deltas;
}

// Only string values of "response" events are kept; each one is appended to text and counted as
// one delta.
class TextCollector final : public vorn_core::EventHandler {
 public:
  asio::awaitable<void> handle(const vorn_core::Event& event) override {
    if (event.type == "response" && event.value.is_string()) {
      text += event.value.get_ref<const std::string&>();
      ++deltas;
    }
    co_return;
  }
  std::string text;
  std::size_t deltas = 0;
};

// The replies are built once, when the servers are constructed; the plain reply reports 87 output
// tokens, which one_call checks.
struct Servers {
  Servers() {
    const std::string plain_text = vorn_bench::plain_reply_text();
    const std::string google_plain =
        Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", plain_text}}})}, {"role", "model"}}},
                                          {"finishReason", "STOP"},
                                          {"index", 0}}})},
             {"usageMetadata", google_usage_block(87)},
             {"modelVersion", "gemini-bench-001"},
             {"responseId", "c0ffee-bench-response"}}
            .dump();
    const auto deltas = stream_deltas();
    std::vector<Json> chunks;
    for (std::size_t index = 0; index < deltas.size(); ++index) {
      // Chunk i reports i + 1 output tokens, so the last chunk's usage equals the number of
      // deltas.
      chunks.push_back(google_chunk(deltas[index], index + 1 == deltas.size(), static_cast<int>(index + 1)));
    }
    const auto google_blocks = vorn_test::google_sse(chunks);
    const std::string path = std::string("/v1beta/models/") + kModel;
    google.on("POST", path + ":generateContent", vorn_test::FakeReply::text(google_plain, 200, "application/json"));
    google.on("POST", path + ":streamGenerateContent", vorn_test::FakeReply::sse(google_blocks));
    // The OpenAI fake picks a stream or a plain body from the request's "stream" field; the static
    // bodies are built on the first request.
    openai.on("POST", "/v1/responses", [](const vorn_test::RecordedRequest& request) {
      static const std::string plain = vorn_bench::plain_reply_body();
      static const std::vector<std::string> blocks = vorn_bench::stream_reply_blocks();
      if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(blocks);
      return vorn_test::FakeReply::text(plain, 200, "application/json");
    });
  }
  vorn_test::FakeServer google;
  vorn_test::FakeServer openai;
};

// This is a function-local static, so the servers start on first use and every benchmark and the
// --fixed mode share them.
Servers& servers() {
  static Servers shared;
  return shared;
}

std::shared_ptr<BaseLMInvoker> make_invoker(bool is_google) {
  if (is_google) {
    vorn_rizurodez::lm_invoker::GoogleLMInvoker::Options options;
    options.model_name = kModel;
    options.api_key = "AIza-bench-not-a-real-key";
    options.base_url = servers().google.url("");
    return vorn_rizurodez::lm_invoker::GoogleLMInvoker::create(std::move(options));
  }
  using vorn_rizurodez::schema::ClientConfig;
  using vorn_rizurodez::schema::ClientLifecycle;
  vorn_rizurodez::lm_invoker::OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1";
  options.api_key = "sk-bench-not-a-real-key";
  options.base_url = servers().openai.url("/v1");
  // A persistent client config keeps the same client across calls, so the calls reuse it.
  options.client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(std::move(options));
}

// One call; false when the output is not the expected one.
bool one_call(asio::io_context& io, BaseLMInvoker& invoker, bool stream, std::size_t& deltas) {
  if (!stream) {
    const auto output = run_on(io, invoker.invoke(std::string(kPrompt)));
    return output.text() == vorn_bench::plain_reply_text() && output.token_usage &&
           output.token_usage->output_tokens == 87;
  }
  // A new collector and emitter are made per call, so the collector's counts cover one call;
  // deltas accumulates across calls.
  auto collector = std::make_shared<TextCollector>();
  vorn_rizurodez::lm_invoker::InvokeOptions call;
  call.event_emitter =
      std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{collector});
  const auto output = run_on(io, invoker.invoke(std::string(kPrompt), std::move(call)));
  deltas += collector->deltas;
  const std::string expected = vorn_bench::stream_reply_text();
  // A streamed call passes only if the collected events and the final output both equal the full
  // text and the usage matches the expected delta count.
  return collector->text == expected && output.text() == expected && output.token_usage &&
         output.token_usage->output_tokens == static_cast<std::int64_t>(vorn_bench::kStreamDeltaEvents);
}

void InvokerCall(benchmark::State& state, bool is_google, bool stream) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  asio::io_context io;
  auto invoker = make_invoker(is_google);
  std::size_t deltas = 0;
  for (auto _ : state) {
    // The benchmark stops at the first wrong output instead of timing calls that did not produce
    // the expected answer.
    if (!one_call(io, *invoker, stream, deltas)) {
      state.SkipWithError("the output lacks its text or usage");
      break;
    }
  }
  // Streams count delta events as items, and plain calls count one item per call.
  state.SetItemsProcessed(stream ? static_cast<std::int64_t>(deltas) : state.iterations());
}

}  // namespace

// Kept out of the anonymous namespace and never inlined: callgrind's toggle names it.
__attribute__((noinline)) bool run_fixed_calls(asio::io_context& io, BaseLMInvoker& invoker, bool stream, int calls) {
  std::size_t deltas = 0;
  // The loop returns at the first wrong output, so false means that at least one call's output did
  // not match.
  for (int i = 0; i < calls; ++i) {
    if (!one_call(io, invoker, stream, deltas)) return false;
  }
  return true;
}

int main(int argc, char** argv) {
  // Only exactly three arguments after the program name select this mode; anything else goes to
  // Google Benchmark.
  if (argc == 4 && std::strcmp(argv[1], "--fixed") == 0) {
    // "google-plain", "google-stream", "openai-plain", "openai-stream"
    const std::string mode = argv[2];
    vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
    asio::io_context io;
    // A mode starting with "google" picks the Google invoker, and any mode containing "stream"
    // streams; atoi gives 0 for a non-number, which runs no calls and reports ok.
    auto invoker = make_invoker(mode.rfind("google", 0) == 0);
    const bool ok = run_fixed_calls(io, *invoker, mode.find("stream") != std::string::npos, std::atoi(argv[3]));
    std::cout << mode << (ok ? " ok" : " WRONG OUTPUT") << "\n";
    return ok ? 0 : 1;
  }
  // Four benchmarks are registered: Google then OpenAI, plain calls first, with names such as
  // "GoogleInvokerStream".
  for (bool stream : {false, true}) {
    for (bool is_google : {true, false}) {
      std::string name = std::string(is_google ? "Google" : "OpenAI") + (stream ? "InvokerStream" : "InvokerPlainCall");
      benchmark::RegisterBenchmark(name.c_str(), InvokerCall, is_google, stream)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Arguments that Google Benchmark did not consume end the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
