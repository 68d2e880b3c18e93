// Client cost of one OpenAI Responses call, as an application sees it: a non-streamed call
// with a 2 KB reply, and a stream of 2,000 text deltas, each read down to the answer's text.
// `Client*` time the client layer (AsyncOpenAI and its JSON events); `Invoker*` time the
// full `invoke` of OpenAILMInvoker (request building, retry and tool loop, reply parsing into
// LMOutput, stream events through an event emitter), with a persistent client as the peers
// keep one.
//
//   build/bench/openai/vorn_openai_bench                       # against an in-process server
//   VORN_BENCH_OPENAI_URL=http://127.0.0.1:<port>/v1 build/bench/openai/vorn_openai_bench
//
// With VORN_BENCH_OPENAI_URL the server is another process (bench/peers/run.sh starts one
// for the side-by-side run) and the CPU column is this whole process's user + system time.
// Without it, a loopback server runs on a thread of this process and the CPU column is the
// benchmark thread's alone, so that the server's work is not counted.

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/openai/async_openai.hpp"
#include "replies.hpp"
#include "support/fake_server.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using provider_clients::openai::AsyncOpenAI;
using provider_clients::openai::OpenAIClientOptions;

constexpr const char* kKey = "sk-bench-not-a-real-key";
constexpr const char* kPrompt = "Tell me a three sentence bedtime story about a unicorn.";

// Runs one coroutine to its end on `io`, rethrowing its failure.
template <class Result>
Result run_on(asio::io_context& io, asio::awaitable<Result> task) {
  std::optional<Result> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result value) {
    failure = error;
    if (!error) result = std::move(value);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the call did not finish");
  return std::move(*result);
}

Json request_body() { return {{"model", "gpt-4.1"}, {"input", kPrompt}}; }

// The answer's text, read from the Response object as an application would.
std::string output_text(const Json& response) {
  std::string text;
  for (const auto& item : response.at("output")) {
    if (item.at("type") != "message") continue;
    for (const auto& part : item.at("content")) {
      if (part.at("type") == "output_text") text += part.at("text").get_ref<const std::string&>();
    }
  }
  return text;
}

struct StreamResult {
  std::string text;
  std::size_t deltas = 0;
  int output_tokens = 0;
};

asio::awaitable<StreamResult> read_stream(AsyncOpenAI& client) {
  Json body = request_body();
  auto events = co_await client.responses.create_stream(std::move(body));
  StreamResult result;
  while (auto event = co_await events.next()) {
    const auto& type = (*event)["type"].get_ref<const std::string&>();
    if (type == "response.output_text.delta") {
      result.text += (*event)["delta"].get_ref<const std::string&>();
      ++result.deltas;
    } else if (type == "response.completed") {
      result.output_tokens = (*event)["response"]["usage"]["output_tokens"].get<int>();
    }
  }
  co_return result;
}

std::unique_ptr<AsyncOpenAI> make_client(const std::string& base_url) {
  OpenAIClientOptions options;
  options.api_key = kKey;
  options.base_url = base_url;
  return std::make_unique<AsyncOpenAI>(std::move(options));
}

void ClientPlainCall(benchmark::State& state, std::string base_url) {
  asio::io_context io;
  auto client = make_client(base_url);
  const std::string expected = vorn_bench::plain_reply_text();
  for (auto _ : state) {
    const Json response = run_on(io, client->responses.create(request_body()));
    if (output_text(response) != expected || response.at("usage").at("output_tokens") != 87) {
      state.SkipWithError("the reply lacks its text or usage");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ClientStream(benchmark::State& state, std::string base_url) {
  asio::io_context io;
  auto client = make_client(base_url);
  const std::string expected = vorn_bench::stream_reply_text();
  std::size_t deltas = 0;
  for (auto _ : state) {
    const StreamResult result = run_on(io, read_stream(*client));
    if (result.text != expected || result.output_tokens != static_cast<int>(vorn_bench::kStreamDeltaEvents)) {
      state.SkipWithError("the stream lacks its text or usage");
      break;
    }
    deltas += result.deltas;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas) / static_cast<double>(state.iterations()));
}

std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAILMInvoker> make_invoker(const std::string& base_url) {
  using vorn_rizurodez::schema::ClientConfig;
  using vorn_rizurodez::schema::ClientLifecycle;
  vorn_rizurodez::lm_invoker::OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1";
  options.api_key = kKey;
  options.base_url = base_url;
  options.client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(std::move(options));
}

// Collects the answer's text from the streamed events, as a console or a socket would.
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

void InvokerPlainCall(benchmark::State& state, std::string base_url) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  asio::io_context io;
  auto invoker = make_invoker(base_url);
  const std::string expected = vorn_bench::plain_reply_text();
  for (auto _ : state) {
    const auto output = run_on(io, invoker->invoke(std::string(kPrompt)));
    if (output.text() != expected || !output.token_usage || output.token_usage->output_tokens != 87) {
      state.SkipWithError("the output lacks its text or usage");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void InvokerStream(benchmark::State& state, std::string base_url) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  asio::io_context io;
  auto invoker = make_invoker(base_url);
  const std::string expected = vorn_bench::stream_reply_text();
  std::size_t deltas = 0;
  for (auto _ : state) {
    auto collector = std::make_shared<TextCollector>();
    vorn_rizurodez::lm_invoker::InvokeOptions call;
    call.event_emitter = std::make_shared<vorn_core::EventEmitter>(
        std::vector<std::shared_ptr<vorn_core::EventHandler>>{collector});
    const auto output = run_on(io, invoker->invoke(std::string(kPrompt), std::move(call)));
    if (collector->text != expected || output.text() != expected || !output.token_usage ||
        output.token_usage->output_tokens != static_cast<std::int64_t>(vorn_bench::kStreamDeltaEvents)) {
      state.SkipWithError("the stream lacks its text or usage");
      break;
    }
    deltas += collector->deltas;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas) / static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<vorn_test::FakeServer> server;
  std::string base_url;
  const bool is_external = std::getenv("VORN_BENCH_OPENAI_URL") != nullptr;
  if (is_external) {
    base_url = std::getenv("VORN_BENCH_OPENAI_URL");
  } else {
    server = std::make_unique<vorn_test::FakeServer>();
    server->on("POST", "/v1/responses", [](const vorn_test::RecordedRequest& request) {
      static const std::string plain = vorn_bench::plain_reply_body();
      static const std::vector<std::string> blocks = vorn_bench::stream_reply_blocks();
      if (request.json().value("stream", false)) {
        return vorn_test::FakeReply::sse(blocks).with_header("x-request-id", "req_bench");
      }
      return vorn_test::FakeReply::text(plain, 200, "application/json").with_header("x-request-id", "req_bench");
    });
    base_url = server->url("/v1");
  }

  auto* plain = benchmark::RegisterBenchmark("ClientPlainCall", ClientPlainCall, base_url);
  auto* stream = benchmark::RegisterBenchmark("ClientStream", ClientStream, base_url);
  auto* invoker_plain = benchmark::RegisterBenchmark("InvokerPlainCall", InvokerPlainCall, base_url);
  auto* invoker_stream = benchmark::RegisterBenchmark("InvokerStream", InvokerStream, base_url);
  for (auto* registered : {plain, stream, invoker_plain, invoker_stream}) {
    registered->Unit(benchmark::kMicrosecond);
    if (is_external) registered->MeasureProcessCPUTime()->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
