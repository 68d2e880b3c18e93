// Client cost of one Anthropic Messages call through the full invoker, as an application
// sees it, beside the OpenAI Responses invoker measured in the same process: a plain call
// whose reply carries about 2 KB, and a stream of 2,000 text deltas whose events go through
// an event emitter. Both invokers keep a persistent client; a loopback server on a thread of
// this process serves both interfaces, and the CPU column is the benchmark thread's alone.
//
//   build/bench/anthropic/vorn_anthropic_bench                   # Google Benchmark, all four
//   VORN_BENCH_CALLS=AnthropicStream:10 build/bench/anthropic/vorn_anthropic_bench
//
// With VORN_BENCH_CALLS=<workload>:<count> the program runs that workload <count> times after
// one warm-up call and exits, for instruction counts under callgrind (see docs/PERFORMANCE.md).

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "replies.hpp"
#include "support/fake_server.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::lm_invoker::BaseLMInvoker;

// Key given to both invokers; the loopback handlers registered in main answer without reading any
// request header.
constexpr const char* kBenchKey = "sk-bench-not-a-real-key";
constexpr const char* kBenchPrompt = "Tell me a three sentence bedtime story about a unicorn.";
// Target size for the whole plain reply body, JSON frame included; anthropic_plain_text may pass
// it by up to one word.
constexpr std::size_t kAnthropicPlainBytes = 2048;
// Count of content_block_delta events in the stream, and also the output token count that the
// stream's message_delta reports and that AnthropicStream expects.
constexpr std::size_t kAnthropicDeltaEvents = 2000;
// Sixteen words, cycled by word_delta so that any index maps to a word.
constexpr const char* kWords[] = {"In",   "a",      "peaceful", "grove",  "beneath",    "a", "silver", "moon,",
                                  "a",    "unicorn", "named",   "Lumina", "discovered", "a", "hidden", "pool."};

// The first delta has no leading space and each later one starts with a space, so joining deltas
// 0..n-1 gives single-spaced words. For example, index 17 gives " a", because 17 % 16 = 1.
std::string word_delta(std::size_t index) {
  std::string delta = index == 0 ? "" : " ";
  delta += kWords[index % std::size(kWords)];
  return delta;
}

// Usage object with a fixed input count of 36; only the output count varies between the plain
// reply and the stream's start message.
Json anthropic_usage_of(int output_tokens) {
  return {{"input_tokens", 36},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", output_tokens},
          {"service_tier", "standard"}};
}

// A complete non-streaming Messages reply with one text block; anthropic_stream_blocks reuses it
// as the message_start payload after emptying its content.
Json anthropic_bench_message(const std::string& text, int output_tokens) {
  return {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-sonnet-4-5-20250929"},
          {"content", Json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", anthropic_usage_of(output_tokens)}};
}

// Measures the frame with empty text, then appends words until frame plus text reaches
// kAnthropicPlainBytes. The words hold nothing that JSON escapes, so the dump grows by exactly
// text.size(). For example, a 300-byte frame stops the loop once the text reaches 1748 bytes or
// more.
std::string anthropic_plain_text() {
  const std::size_t frame = anthropic_bench_message("", 87).dump().size();
  std::string text;
  for (std::size_t index = 0; frame + text.size() < kAnthropicPlainBytes; ++index) text += word_delta(index);
  return text;
}

// The text that the 2,000 deltas join into; the stream workload checks both the output and the
// collected events against it.
std::string anthropic_stream_text() {
  std::string text;
  for (std::size_t index = 0; index < kAnthropicDeltaEvents; ++index) text += word_delta(index);
  return text;
}

// One server-sent event: an event line named after the JSON "type", a data line holding the dump,
// and a blank line that ends the event.
std::string sse(const Json& data) { return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n"; }

// Builds message_start, content_block_start, ping, the 2,000 deltas, content_block_stop,
// message_delta and message_stop, which is 2,006 blocks in all.
std::vector<std::string> anthropic_stream_blocks() {
  std::vector<std::string> blocks;
  Json started = anthropic_bench_message("", 1);
  started["content"] = Json::array();
  started["stop_reason"] = nullptr;
  // The start message reports 1 output token while message_delta reports 2,000, and the workload
  // expects 2,000, so a pass means the reported usage is the count from message_delta.
  blocks.push_back(sse({{"type", "message_start"}, {"message", started}}));
  blocks.push_back(sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  blocks.push_back(sse({{"type", "ping"}}));
  for (std::size_t index = 0; index < kAnthropicDeltaEvents; ++index) {
    blocks.push_back(sse({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", word_delta(index)}}}}));
  }
  blocks.push_back(sse({{"type", "content_block_stop"}, {"index", 0}}));
  blocks.push_back(sse({{"type", "message_delta"},
                        {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", kAnthropicDeltaEvents}}}}));
  blocks.push_back(sse({{"type", "message_stop"}}));
  return blocks;
}

// Spawns the task, runs io until it has no work left, then rethrows the task's exception or
// returns its value. restart() is needed because the previous run() left io stopped, and without
// it run() would return at once. The handler writes to locals that stay alive, because run()
// returns only after the handler has run.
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
  // Reached when run() returned without the completion handler having run.
  if (!result) throw std::runtime_error("the call did not finish");
  return std::move(*result);
}

// Gives each invoker a persistent client lifecycle, so the client made on the first call is kept
// for the later calls through the same invoker.
std::shared_ptr<vorn_rizurodez::schema::ClientConfig const> persistent() {
  using vorn_rizurodez::schema::ClientConfig;
  using vorn_rizurodez::schema::ClientLifecycle;
  return ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
}

// The Anthropic base URL is the bare server root, while the route is /v1/messages; make_openai
// instead appends "/v1" itself for /v1/responses.
std::shared_ptr<BaseLMInvoker> make_anthropic(const std::string& base_url) {
  return vorn_rizurodez::lm_invoker::AnthropicLMInvoker::create({.model_name = "claude-sonnet-4-5",
                                                                 .api_key = kBenchKey,
                                                                 .model_kwargs = Json{{"base_url", base_url}},
                                                                 .client_config = persistent()});
}

std::shared_ptr<BaseLMInvoker> make_openai(const std::string& base_url) {
  return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(
      {.model_name = "gpt-4.1", .api_key = kBenchKey, .base_url = base_url + "/v1", .client_config = persistent()});
}

// Adds up "response" events whose value is a string and counts them; events of other types or with
// non-string values are ignored.
class BenchTextCollector final : public vorn_core::EventHandler {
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

// One workload: an invoker and what its output must hold.
struct Workload {
  // One invoker per workload, kept for every call, so its persistent client is shared across
  // iterations.
  std::shared_ptr<BaseLMInvoker> invoker;
  // When true, call attaches an event emitter and checks the collected text as well.
  bool stream = false;
  std::string expected_text;
  // Compared exactly with the reported output token count; a missing token_usage also fails.
  std::int64_t expected_output_tokens = 0;

  // One call; false when the output is not what the server sent.
  bool call(asio::io_context& io, std::size_t& deltas) const {
    // Plain workloads pass these default options, so only stream workloads pay for the emitter.
    vorn_rizurodez::lm_invoker::InvokeOptions options;
    std::shared_ptr<BenchTextCollector> collector;
    if (stream) {
      collector = std::make_shared<BenchTextCollector>();
      options.event_emitter =
          std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{collector});
    }
    // An exception from the invoker leaves call as an exception, not as a false return.
    const auto output = run_on(io, invoker->invoke(std::string(kBenchPrompt), std::move(options)));
    if (output.text() != expected_text || !output.token_usage ||
        output.token_usage->output_tokens != expected_output_tokens) {
      return false;
    }
    // deltas is added to and never reset here; the caller owns the running total across calls.
    if (collector) {
      if (collector->text != expected_text) return false;
      deltas += collector->deltas;
    }
    return true;
  }
};

// The Anthropic plain workload expects 87 tokens, matching the usage that main puts in its reply;
// the OpenAI expectations come from replies.hpp. An unknown name throws invalid_argument.
Workload workload_named(const std::string& name, const std::string& base_url) {
  if (name == "AnthropicPlainCall") return {make_anthropic(base_url), false, anthropic_plain_text(), 87};
  if (name == "AnthropicStream") {
    return {make_anthropic(base_url), true, anthropic_stream_text(), static_cast<std::int64_t>(kAnthropicDeltaEvents)};
  }
  if (name == "OpenAIPlainCall") return {make_openai(base_url), false, vorn_bench::plain_reply_text(), 87};
  if (name == "OpenAIStream") {
    return {make_openai(base_url), true, vorn_bench::stream_reply_text(),
            static_cast<std::int64_t>(vorn_bench::kStreamDeltaEvents)};
  }
  throw std::invalid_argument("unknown workload " + name);
}

// Each benchmark builds its own io_context and invoker, so the first timed iteration creates the
// persistent client and the later ones reuse it.
void RunWorkload(benchmark::State& state, std::string name, std::string base_url) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  asio::io_context io;
  const Workload workload = workload_named(name, base_url);
  std::size_t deltas = 0;
  for (auto _ : state) {
    if (!workload.call(io, deltas)) {
      state.SkipWithError("the output lacks its text or usage");
      break;
    }
  }
  // Stream rows report deltas as items plus a per-iteration "deltas" counter, for example 2,000
  // for AnthropicStream. Plain rows count one item per call.
  if (workload.stream) {
    state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
    state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas) / static_cast<double>(state.iterations()));
  } else {
    state.SetItemsProcessed(state.iterations());
  }
}

}  // namespace

// The replies are built once, before any request, and the handlers capture them by reference. Each
// route picks a stream or a plain reply from the request's JSON "stream" field, which defaults to
// false.
int main(int argc, char** argv) {
  vorn_test::FakeServer server;
  const std::string anthropic_plain = anthropic_bench_message(anthropic_plain_text(), 87).dump();
  const std::vector<std::string> anthropic_blocks = anthropic_stream_blocks();
  const std::string openai_plain = vorn_bench::plain_reply_body();
  const std::vector<std::string> openai_blocks = vorn_bench::stream_reply_blocks();
  server.on("POST", "/v1/messages", [&](const vorn_test::RecordedRequest& request) {
    if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(anthropic_blocks).with_header("request-id", "req_bench");
    return vorn_test::FakeReply::text(anthropic_plain, 200, "application/json").with_header("request-id", "req_bench");
  });
  server.on("POST", "/v1/responses", [&](const vorn_test::RecordedRequest& request) {
    if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(openai_blocks).with_header("x-request-id", "req_bench");
    return vorn_test::FakeReply::text(openai_plain, 200, "application/json").with_header("x-request-id", "req_bench");
  });
  // One root URL for both invokers; each one adds its own path.
  const std::string base_url = server.url("");

  // The name is the text before the colon, and a missing colon means a count of 1. stol throws on
  // a count that is not a number.
  if (const char* fixed = std::getenv("VORN_BENCH_CALLS")) {
    const std::string spec = fixed;
    const auto colon = spec.find(':');
    const std::string name = spec.substr(0, colon);
    const long count = colon == std::string::npos ? 1 : std::stol(spec.substr(colon + 1));
    vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
    asio::io_context io;
    const Workload workload = workload_named(name, base_url);
    std::size_t deltas = 0;
    // The warm-up call opens the connection and fills the caches; it runs in every count.
    for (long call = 0; call <= count; ++call) {
      if (!workload.call(io, deltas)) {
        std::cerr << "the output lacks its text or usage\n";
        return 1;
      }
    }
    return 0;
  }

  // Registered in this fixed order, each with its name and the server URL bound as arguments.
  for (const char* name : {"AnthropicPlainCall", "OpenAIPlainCall", "AnthropicStream", "OpenAIStream"}) {
    benchmark::RegisterBenchmark(name, RunWorkload, std::string(name), base_url)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  // Exits with 1 when arguments are left that Google Benchmark did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
