// Bedrock costs beside OpenAI's on the same answers: the event-stream reader's throughput,
// one SigV4 signature, and one call through the client and through the invoker, plain (a
// 2 KB reply) and streamed (2,000 text deltas), against loopback fakes in this process.
//
//   build/bench/bedrock/vorn_bedrock_bench                    # Google Benchmark
//   VORN_BENCH_REPEAT=BedrockInvokerStream:20 build/bench/bedrock/vorn_bedrock_bench
//
// With VORN_BENCH_REPEAT=<case>:<n> the program runs that case n times and exits, for
// instruction counts under callgrind (`--separate-threads=yes`: the fake server runs on its
// own thread). The difference of two counts (n = 5 and n = 25, say) divided by the
// difference of n is one call's client cost, repeatable on a loaded machine.
//
// The Bedrock invoker opens a client (and a connection) per call, as its contract says; the
// OpenAI invoker rows are given with a persistent client and with the default per-call one.

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "provider_clients/bedrock/bedrock_runtime.hpp"
#include "provider_clients/bedrock/event_stream.hpp"
#include "provider_clients/bedrock/sigv4.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "replies.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

namespace asio = boost::asio;
namespace fake = vorn_test::bedrock;
using Json = nlohmann::ordered_json;
using provider_clients::bedrock::BedrockClientOptions;
using provider_clients::bedrock::BedrockRuntimeClient;

// Prompt shared by the client cases, the invoker cases and the signed request body.
constexpr const char* kPrompt = "Tell me a three sentence bedtime story about a unicorn.";
// Route key for both Bedrock fake replies and the invoker's model name; the signer benchmark puts
// the same id in its URL, with ":" percent-encoded.
constexpr const char* kModel = "anthropic.claude-3-haiku-20240307-v1:0";
constexpr const char* kOpenAIKey = "sk-bench-not-a-real-key";

// Spawns the task, runs io until idle, then rethrows its exception or returns its value. restart()
// lets io run again after the previous call stopped it.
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

// ---- the servers: the same texts from both providers ----

std::vector<std::string> stream_deltas() {
  // Splits the OpenAI stream text into space-led pieces, so joining them gives the text back. For
  // example, "In a grove" becomes "In", " a", " grove".
  const std::string text = vorn_bench::stream_reply_text();
  std::vector<std::string> deltas;
  std::size_t start = 0;
  while (start < text.size()) {
    // Searching from start + 1 skips the space that begins the current piece, which would
    // otherwise end it with no word in it.
    const std::size_t next = text.find(' ', start + 1);
    deltas.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next == std::string::npos ? text.size() : next;
  }
  return deltas;
}

// Same text as the OpenAI plain reply, with usage of 36 input and 87 output tokens.
Json bedrock_plain_reply() {
  return fake::converse_reply({fake::text_block(vorn_bench::plain_reply_text())}, "end_turn", fake::usage(36, 87));
}

// A messageStart frame, one text frame per delta in block 0, then end frames whose output token
// count equals the number of deltas.
std::vector<std::string> bedrock_stream_frames() {
  const auto deltas = stream_deltas();
  return fake::concat({{fake::event_frame("messageStart", {{"role", "assistant"}})},
                       fake::text_frames(0, deltas),
                       fake::end_frames("end_turn", fake::usage(36, static_cast<int>(deltas.size())))});
}

// Both fakes, with every route registered in the constructor before any case can send a request.
struct Servers {
  fake::BedrockFake bedrock;
  vorn_test::FakeServer openai;

  Servers() {
    bedrock.on_converse(kModel, bedrock_plain_reply());
    bedrock.on_converse_stream(kModel, bedrock_stream_frames());
    openai.on("POST", "/v1/responses", [](const vorn_test::RecordedRequest& request) {
      // Static locals are built on the first request and reused by every later one.
      static const std::string plain = vorn_bench::plain_reply_body();
      static const std::vector<std::string> blocks = vorn_bench::stream_reply_blocks();
      if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(blocks);
      return vorn_test::FakeReply::text(plain, 200, "application/json");
    });
  }
};

// A function-local static, so the servers start on first use by any case or options builder and
// live until the program exits.
Servers& servers() {
  static Servers instance;
  return instance;
}

// A Converse body holding one user message with one text block.
Json bedrock_request() { return {{"messages", {{{"role", "user"}, {"content", {{{"text", kPrompt}}}}}}}}; }

// Points the client at the Bedrock fake, using the fake's credentials.
BedrockClientOptions bedrock_options() {
  BedrockClientOptions options;
  options.endpoint_url = servers().bedrock.endpoint_url();
  options.aws_access_key_id = std::string(fake::kAccessKeyId);
  options.aws_secret_access_key = std::string(fake::kSecretAccessKey);
  return options;
}

// ---- one iteration of each case; each checks what it got ----

struct Case {
  // setup runs once before timing begins; once is a single timed call that throws through require
  // when the result is wrong.
  std::function<void()> setup;
  std::function<void()> once;
};

// Adds up the string values of "response" events; all other events are ignored.
class TextCollector final : public vorn_core::EventHandler {
 public:
  asio::awaitable<void> handle(const vorn_core::Event& event) override {
    if (event.type == "response" && event.value.is_string()) text += event.value.get_ref<const std::string&>();
    co_return;
  }
  std::string text;
};

// Throwing lets RunCase report the message through SkipWithError, and lets the repeat path in main
// end with an uncaught exception.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Only contentBlockDelta events add text, so the start and end frames are skipped. The loop ends
// when next() yields nothing.
asio::awaitable<std::string> read_bedrock_stream(BedrockRuntimeClient& client) {
  auto events = co_await client.converse_stream(kModel, bedrock_request());
  std::string text;
  while (auto event = co_await events.next()) {
    const auto delta = event->find("contentBlockDelta");
    if (delta != event->end()) text += (*delta)["delta"]["text"].get_ref<const std::string&>();
  }
  co_return text;
}

// Keeps only response.output_text.delta events; every other event type is passed over.
asio::awaitable<std::string> read_openai_stream(provider_clients::openai::AsyncOpenAI& client) {
  Json body = {{"model", "gpt-4.1"}, {"input", kPrompt}};
  auto events = co_await client.responses.create_stream(std::move(body));
  std::string text;
  while (auto event = co_await events.next()) {
    if ((*event)["type"] == "response.output_text.delta") text += (*event)["delta"].get_ref<const std::string&>();
  }
  co_return text;
}

// One io_context and the clients and invokers built by the setups. A setup replaces its pointer,
// so a later case drops the object an earlier case made.
struct State {
  asio::io_context io;
  std::unique_ptr<BedrockRuntimeClient> bedrock_client;
  std::unique_ptr<provider_clients::openai::AsyncOpenAI> openai_client;
  std::shared_ptr<vorn_rizurodez::lm_invoker::BedrockLMInvoker> bedrock_invoker;
  std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAILMInvoker> openai_invoker;
  std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAILMInvoker> openai_ephemeral_invoker;
};

// A static that outlives every case, so the io_context and objects persist between benchmark rows.
State& state() {
  static State instance;
  return instance;
}

// Without a client_config the invoker keeps its default per-call client; true gives it a
// persistent one.
std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAILMInvoker> openai_invoker(bool persistent) {
  vorn_rizurodez::lm_invoker::OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1";
  options.api_key = kOpenAIKey;
  options.base_url = servers().openai.url("/v1");
  if (persistent) {
    options.client_config = vorn_rizurodez::schema::ClientConfig::create(
        {.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT});
  }
  return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(std::move(options));
}

// Throws instead of returning false, and checks only that usage is present, not its count.
void invoker_call(vorn_rizurodez::lm_invoker::BaseLMInvoker& invoker, bool stream, const std::string& expected) {
  vorn_rizurodez::lm_invoker::InvokeOptions call;
  std::shared_ptr<TextCollector> collector;
  if (stream) {
    collector = std::make_shared<TextCollector>();
    call.event_emitter =
        std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{collector});
  }
  const auto output = run_on(state().io, invoker.invoke(std::string(kPrompt), std::move(call)));
  require(output.text() == expected && output.token_usage.has_value(), "the output lacks its text or usage");
  if (collector) require(collector->text == expected, "the events lack the text");
}

// A std::map, so main registers the cases in alphabetical order. Each call builds fresh lambdas,
// but they all act on the same static State.
std::map<std::string, Case> cases() {
  std::map<std::string, Case> all;
  all["BedrockClientPlainCall"] = {
      [] { state().bedrock_client = std::make_unique<BedrockRuntimeClient>(bedrock_options()); },
      [] {
        const Json reply = run_on(state().io, state().bedrock_client->converse(kModel, bedrock_request()));
        require(reply["output"]["message"]["content"][0]["text"] == vorn_bench::plain_reply_text(), "no text");
      }};
  all["BedrockClientStream"] = {
      [] { state().bedrock_client = std::make_unique<BedrockRuntimeClient>(bedrock_options()); },
      [] {
        require(run_on(state().io, read_bedrock_stream(*state().bedrock_client)) == vorn_bench::stream_reply_text(),
                "no text");
      }};
  all["OpenAIClientPlainCall"] = {
      [] {
        provider_clients::openai::OpenAIClientOptions options;
        options.api_key = kOpenAIKey;
        options.base_url = servers().openai.url("/v1");
        state().openai_client = std::make_unique<provider_clients::openai::AsyncOpenAI>(std::move(options));
      },
      [] {
        Json body = {{"model", "gpt-4.1"}, {"input", kPrompt}};
        const Json reply = run_on(state().io, state().openai_client->responses.create(std::move(body)));
        require(reply["output"][0]["content"][0]["text"] == vorn_bench::plain_reply_text(), "no text");
      }};
  // Reuses the plain case's setup function object, so both OpenAI client cases build the client
  // the same way.
  all["OpenAIClientStream"] = {all["OpenAIClientPlainCall"].setup, [] {
                                 require(run_on(state().io, read_openai_stream(*state().openai_client)) ==
                                             vorn_bench::stream_reply_text(),
                                         "no text");
                               }};
  // Shared by both Bedrock invoker cases; the fake's endpoint reaches the invoker through
  // model_kwargs.
  auto bedrock_invoker = [] {
    vorn_rizurodez::lm_invoker::BedrockLMInvoker::Options options;
    options.model_name = kModel;
    options.access_key_id = std::string(fake::kAccessKeyId);
    options.secret_access_key = std::string(fake::kSecretAccessKey);
    options.region_name = "us-east-1";
    options.model_kwargs = Json{{"endpoint_url", servers().bedrock.endpoint_url()}};
    state().bedrock_invoker = vorn_rizurodez::lm_invoker::BedrockLMInvoker::create(std::move(options));
  };
  all["BedrockInvokerPlainCall"] = {bedrock_invoker,
                                    [] { invoker_call(*state().bedrock_invoker, false, vorn_bench::plain_reply_text()); }};
  all["BedrockInvokerStream"] = {bedrock_invoker,
                                 [] { invoker_call(*state().bedrock_invoker, true, vorn_bench::stream_reply_text()); }};
  // The persistent OpenAI invoker rows; the ephemeral rows below differ only in passing false.
  all["OpenAIInvokerPlainCall"] = {[] { state().openai_invoker = openai_invoker(true); },
                                   [] { invoker_call(*state().openai_invoker, false, vorn_bench::plain_reply_text()); }};
  all["OpenAIInvokerStream"] = {[] { state().openai_invoker = openai_invoker(true); },
                                [] { invoker_call(*state().openai_invoker, true, vorn_bench::stream_reply_text()); }};
  all["OpenAIEphemeralInvokerPlainCall"] = {
      [] { state().openai_ephemeral_invoker = openai_invoker(false); },
      [] { invoker_call(*state().openai_ephemeral_invoker, false, vorn_bench::plain_reply_text()); }};
  all["OpenAIEphemeralInvokerStream"] = {
      [] { state().openai_ephemeral_invoker = openai_invoker(false); },
      [] { invoker_call(*state().openai_ephemeral_invoker, true, vorn_bench::stream_reply_text()); }};
  return all;
}

// ---- the reader and the signer ----

std::string small_frames(std::size_t total_bytes) {
  // Appends contentBlockDelta frames until the total reaches total_bytes, so the last frame may go
  // past it.
  std::string all;
  int index = 0;
  while (all.size() < total_bytes) {
    all += fake::event_frame("contentBlockDelta",
                             {{"delta", {{"text", "word " + std::to_string(index++)}}}, {"contentBlockIndex", 0}});
  }
  return all;
}

// Each iteration uses a new decoder fed 16 KiB slices and drains every complete message after each
// slice. Frames therefore straddle slice edges, so partial frames must be carried between feeds.
void decode_in_pieces(benchmark::State& bench, const std::string& bytes, std::size_t expected_messages) {
  constexpr std::size_t kPiece = 16 * 1024;
  // Declared outside the loop and reused, so DoNotOptimize can read the last payload.
  provider_clients::bedrock::EventStreamMessage message;
  for (auto _ : bench) {
    provider_clients::bedrock::EventStreamDecoder decoder;
    std::size_t messages = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      decoder.feed(std::string_view(bytes).substr(at, kPiece));
      while (decoder.next(message)) ++messages;
    }
    if (messages != expected_messages) {
      bench.SkipWithError("wrong message count");
      break;
    }
    benchmark::DoNotOptimize(message.payload.data());
  }
  // Counts every byte of every iteration, including an iteration that ended in an error.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes.size()));
}

void EventStreamSmallFrames(benchmark::State& bench) {
  // 8 << 20 bytes is 8 MiB of frames.
  const std::string bytes = small_frames(std::size_t{8} << 20);
  std::size_t count = 0;
  {
    provider_clients::bedrock::EventStreamDecoder decoder;
    provider_clients::bedrock::EventStreamMessage message;
    decoder.feed(bytes);
    while (decoder.next(message)) ++count;
  }
  bench.counters["frame_bytes"] = static_cast<double>(bytes.size()) / static_cast<double>(count);
  decode_in_pieces(bench, bytes, count);
}

// One frame of range(0) MB: 1 and 10 MB take time in proportion when nothing is rescanned.
void EventStreamOneLargeFrame(benchmark::State& bench) {
  // The blob is range(0) << 20 bytes, so Arg(1) gives 1,048,576 bytes of 'x'; headers and JSON
  // make the frame a little larger.
  const std::string bytes =
      fake::event_frame("metadata", {{"blob", std::string(static_cast<std::size_t>(bench.range(0)) << 20, 'x')}});
  decode_in_pieces(bench, bytes, 1);
}

void SigV4SignConverseRequest(benchmark::State& bench) {
  const provider_clients::bedrock::AwsCredentials credentials{
      .access_key_id = std::string(fake::kAccessKeyId),
      .secret_access_key = vorn_core::SecretString(std::string(fake::kSecretAccessKey))};
  const std::string body = bedrock_request().dump();
  for (auto _ : bench) {
    // A fresh request each iteration, because signing adds headers to it; building the JSON
    // request is part of the time. The URL is only signed and is never contacted.
    auto request = vorn_net::Request::json(
        "POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse",
        bedrock_request());
    request.headers.set("Accept", "application/json");
    provider_clients::bedrock::sign_request(request, credentials, {.region = "us-east-1", .service = "bedrock"},
                                            std::chrono::system_clock::now());
    benchmark::DoNotOptimize(request.headers.get("Authorization"));
  }
}

// Setup runs before the timed loop; the first exception from once marks the row as errored and
// stops it.
void RunCase(benchmark::State& bench, std::string name) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto all = cases();
  all.at(name).setup();
  for (auto _ : bench) {
    try {
      all.at(name).once();
    } catch (const std::exception& error) {
      bench.SkipWithError(error.what());
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Unlike the timed path, no warm-up call is made here. An unknown name makes at() throw, and a
  // failing call's exception leaves main uncaught.
  if (const char* repeat = std::getenv("VORN_BENCH_REPEAT")) {
    const std::string repeat_case = repeat;
    const auto colon = repeat_case.find(':');
    const std::string name = repeat_case.substr(0, colon);
    const int count = colon == std::string::npos ? 1 : std::stoi(repeat_case.substr(colon + 1));
    vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
    auto all = cases();
    all.at(name).setup();
    for (int i = 0; i < count; ++i) all.at(name).once();
    return 0;
  }
  benchmark::RegisterBenchmark("EventStreamSmallFrames", EventStreamSmallFrames)->Unit(benchmark::kMillisecond);
  // One row each for a 1 MiB and a 10 MiB frame.
  benchmark::RegisterBenchmark("EventStreamOneLargeFrame", EventStreamOneLargeFrame)
      ->Arg(1)
      ->Arg(10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SigV4SignConverseRequest", SigV4SignConverseRequest)->Unit(benchmark::kMicrosecond);
  // One row per case, in the map's alphabetical order.
  for (const auto& [name, unused] : cases()) {
    benchmark::RegisterBenchmark(name.c_str(), RunCase, name)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
