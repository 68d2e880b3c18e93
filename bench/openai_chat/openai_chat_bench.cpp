// Client cost of one Chat Completions call beside one OpenAI Responses call, in one run: a
// non-streamed call with a 2 KB reply, and a stream of 2,000 content deltas, each read down
// to the answer's text. `ChatClient*` time the client layer (`chat.completions` of
// AsyncOpenAI); `ChatInvoker*` the full `invoke` of OpenAIChatCompletionsLMInvoker;
// `ResponsesInvoker*` the same for OpenAILMInvoker on the Responses interface. Invokers keep
// a persistent client, as the peers do.
//
//   build/bench/openai_chat/vorn_openai_chat_bench                     # in-process server
//   VORN_BENCH_OPENAI_URL=http://127.0.0.1:<port>/v1 build/bench/openai_chat/vorn_openai_chat_bench
//   VORN_BENCH_CALLS=200 build/bench/openai_chat/vorn_openai_chat_bench --once ChatInvokerStream   # for callgrind
//
// With VORN_BENCH_OPENAI_URL the server is another process (bench/peers/run.sh starts one)
// and the CPU column is this whole process's user + system time; without it, the loopback
// server runs on a thread of this process and the CPU column is the benchmark thread's.
// `--once <name>` runs that case VORN_BENCH_CALLS times (default 100) outside Google
// Benchmark, for instruction counts under callgrind (which then include the server thread).

#include <cstdlib>
#include <cstring>
#include <exception>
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

#include "chat_replies.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "replies.hpp"
#include "support/fake_server.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using provider_clients::openai::AsyncOpenAI;
using provider_clients::openai::OpenAIClientOptions;
using vorn_rizurodez::schema::ClientConfig;
using vorn_rizurodez::schema::ClientLifecycle;

constexpr const char* kKey = "sk-bench-not-a-real-key";
constexpr const char* kPrompt = "Tell me a three sentence bedtime story about a unicorn.";

// Runs one coroutine on io until the context has no work left and returns its value. restart is
// needed because the previous run left the context stopped, and without it run would return at
// once. The handler writes through references to locals, which stay alive because run blocks until
// the handler has been called. A failure inside the coroutine is rethrown here on the calling
// thread.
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
  // Reached only if run returned without the handler being called, which leaves no value to
  // return.
  if (!result) throw std::runtime_error("the call did not finish");
  return std::move(*result);
}

// One user message with the fixed prompt. The in-process server reads only the request's "stream"
// field.
Json chat_request() {
  return {{"model", "gpt-4.1"}, {"messages", Json::array({{{"role", "user"}, {"content", kPrompt}}})}};
}

struct StreamResult {
  std::string text;
  std::size_t deltas = 0;
  int output_tokens = 0;
};

asio::awaitable<StreamResult> read_chat_stream(AsyncOpenAI& client) {
  Json body = chat_request();
  // Asks for the final usage chunk. The in-process server sends it regardless, but the Chat
  // Completions interface sends it only when this flag is set.
  body["stream_options"] = {{"include_usage", true}};
  auto chunks = co_await client.chat.completions.create_stream(std::move(body));
  StreamResult result;
  // next_chunk yields a pointer to each parsed chunk and null at the end of the stream.
  while (const Json* chunk = co_await chunks.next_chunk()) {
    for (const auto& choice : (*chunk)["choices"]) {
      const auto& content = choice["delta"].find("content");
      // Counts only non-empty string content, so the role chunk's "" and the finish chunk's empty
      // delta add nothing. 2000 content chunks give deltas 2000.
      if (content != choice["delta"].end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        result.text += content->get_ref<const std::string&>();
        ++result.deltas;
      }
    }
    const auto usage = chunk->find("usage");
    // Only the usage chunk has an object here; the other chunks carry null usage, which is
    // skipped.
    if (usage != chunk->end() && usage->is_object()) result.output_tokens = (*usage)["completion_tokens"].get<int>();
  }
  co_return result;
}

std::unique_ptr<AsyncOpenAI> make_client(const std::string& base_url) {
  OpenAIClientOptions options;
  options.api_key = kKey;
  options.base_url = base_url;
  return std::make_unique<AsyncOpenAI>(std::move(options));
}

// Gathers the text of streamed "response" events. invoke_stream makes a new one for each call, so
// its text holds only that call's answer.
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

// Returned as BaseLMInvoker so that both invoker kinds fit the single Cases::invoker field.
std::shared_ptr<vorn_rizurodez::lm_invoker::BaseLMInvoker> make_chat_invoker(const std::string& base_url) {
  return vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker::create(
      {.model_name = "gpt-4.1",
       .api_key = kKey,
       .base_url = base_url,
       .client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT})});
}

// The same settings as make_chat_invoker, set through the Responses invoker's Options struct.
std::shared_ptr<vorn_rizurodez::lm_invoker::BaseLMInvoker> make_responses_invoker(const std::string& base_url) {
  vorn_rizurodez::lm_invoker::OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1";
  options.api_key = kKey;
  options.base_url = base_url;
  options.client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(std::move(options));
}

// One case: set-up, then one call that says whether its reply was whole; `deltas` counts
// streamed events.
struct Case {
  std::function<void(const std::string& base_url)> set_up;
  std::function<bool(std::size_t& deltas)> call;
};

// State shared by every case of one run. make_cases's lambdas capture it by reference, so it must
// outlive the map they sit in. Each set_up fills either client or invoker, and the one io_context
// serves every call.
struct Cases {
  asio::io_context io;
  std::unique_ptr<AsyncOpenAI> client;
  std::shared_ptr<vorn_rizurodez::lm_invoker::BaseLMInvoker> invoker;

  // Checks the parsed text against the expected text and requires a usage record with the given
  // output token count, which is 87 for both plain replies.
  bool invoke_plain(const std::string& expected, std::int64_t tokens) {
    const auto output = run_on(io, invoker->invoke(std::string(kPrompt)));
    return output.text() == expected && output.token_usage && output.token_usage->output_tokens == tokens;
  }
  // deltas grows by this call's count before the check, so a failing call still adds to it.
  bool invoke_stream(const std::string& expected, std::size_t& deltas) {
    auto collector = std::make_shared<TextCollector>();
    vorn_rizurodez::lm_invoker::InvokeOptions call;
    call.event_emitter =
        std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{collector});
    const auto output = run_on(io, invoker->invoke(std::string(kPrompt), std::move(call)));
    deltas += collector->deltas;
    // 2000 is the default delta count of both stream builders, so this check holds for the chat
    // stream and the Responses stream alike.
    return collector->text == expected && output.text() == expected && output.token_usage &&
           output.token_usage->output_tokens == 2000;
  }
};

// Six cases keyed by name. The same names are registered as benchmark names in main and are
// accepted by --once.
std::map<std::string, Case> make_cases(Cases& state) {
  std::map<std::string, Case> cases;
  cases["ChatClientPlainCall"] = {[&](const std::string& url) { state.client = make_client(url); },
                                  [&](std::size_t&) {
                                    // Reads the content straight from the first choice of the raw
                                    // JSON, with no LMOutput built.
                                    const Json reply = run_on(state.io, state.client->chat.completions.create(chat_request()));
                                    return reply["choices"][0]["message"]["content"] == vorn_bench::chat_plain_reply_text() &&
                                           reply["usage"]["completion_tokens"] == 87;
                                  }};
  cases["ChatClientStream"] = {[&](const std::string& url) { state.client = make_client(url); },
                               [&](std::size_t& deltas) {
                                 const StreamResult result = run_on(state.io, read_chat_stream(*state.client));
                                 deltas += result.deltas;
                                 return result.text == vorn_bench::chat_stream_reply_text() && result.output_tokens == 2000;
                               }};
  cases["ChatInvokerPlainCall"] = {[&](const std::string& url) { state.invoker = make_chat_invoker(url); },
                                   [&](std::size_t&) { return state.invoke_plain(vorn_bench::chat_plain_reply_text(), 87); }};
  cases["ChatInvokerStream"] = {[&](const std::string& url) { state.invoker = make_chat_invoker(url); },
                                [&](std::size_t& deltas) { return state.invoke_stream(vorn_bench::chat_stream_reply_text(), deltas); }};
  cases["ResponsesInvokerPlainCall"] = {[&](const std::string& url) { state.invoker = make_responses_invoker(url); },
                                        [&](std::size_t&) { return state.invoke_plain(vorn_bench::plain_reply_text(), 87); }};
  cases["ResponsesInvokerStream"] = {[&](const std::string& url) { state.invoker = make_responses_invoker(url); },
                                     [&](std::size_t& deltas) { return state.invoke_stream(vorn_bench::stream_reply_text(), deltas); }};
  return cases;
}

// Builds a fresh Cases for each benchmark, so one case's client or invoker does not carry into the
// next. set_up runs before the timed loop and is not measured.
void run_case(benchmark::State& state, std::string name, std::string base_url) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  Cases cases_state;
  auto cases = make_cases(cases_state);
  auto& chosen = cases.at(name);
  chosen.set_up(base_url);
  std::size_t deltas = 0;
  for (auto _ : state) {
    // Stops at the first incomplete reply, so failed calls are not timed as if they were whole.
    if (!chosen.call(deltas)) {
      state.SkipWithError("the reply lacks its text or usage");
      break;
    }
  }
  // Only stream cases add to deltas. Streams therefore report one item per delta (2000 per call),
  // and plain calls report one item per call.
  if (deltas > 0) {
    state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
    state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas) / static_cast<double>(state.iterations()));
  } else {
    state.SetItemsProcessed(state.iterations());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<vorn_test::FakeServer> server;
  std::string base_url;
  // The variable only has to exist, and its value is used as the base URL just as given.
  const bool is_external = std::getenv("VORN_BENCH_OPENAI_URL") != nullptr;
  if (is_external) {
    base_url = std::getenv("VORN_BENCH_OPENAI_URL");
  } else {
    server = std::make_unique<vorn_test::FakeServer>();
    // The static locals build each body once, on the first request that reaches this handler, and
    // reuse it for every later request.
    server->on("POST", "/v1/responses", [](const vorn_test::RecordedRequest& request) {
      static const std::string plain = vorn_bench::plain_reply_body();
      static const std::vector<std::string> blocks = vorn_bench::stream_reply_blocks();
      // Picks the stream reply by the request's "stream" field, which counts as false when absent.
      if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(blocks);
      return vorn_test::FakeReply::text(plain, 200, "application/json");
    });
    server->on("POST", "/v1/chat/completions", [](const vorn_test::RecordedRequest& request) {
      static const std::string plain = vorn_bench::chat_plain_reply_body();
      static const std::vector<std::string> blocks = vorn_bench::chat_stream_reply_blocks();
      if (request.json().value("stream", false)) return vorn_test::FakeReply::sse(blocks);
      return vorn_test::FakeReply::text(plain, 200, "application/json");
    });
    base_url = server->url("/v1");
  }

  // Checked before benchmark::Initialize, so "--once" and the case name never reach Google
  // Benchmark's flag parsing. cases.at throws std::out_of_range for a name it does not know.
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
    Cases state;
    auto cases = make_cases(state);
    auto& chosen = cases.at(argv[2]);
    chosen.set_up(base_url);
    const char* calls_text = std::getenv("VORN_BENCH_CALLS");
    // atoi gives 0 for text that is not a number, which runs no calls and exits with 0.
    const int calls = calls_text != nullptr ? std::atoi(calls_text) : 100;
    std::size_t deltas = 0;
    for (int call = 0; call < calls; ++call) {
      if (!chosen.call(deltas)) {
        std::cerr << argv[2] << ": the reply lacks its text or usage\n";
        return 1;
      }
    }
    return 0;
  }

  // Registration order sets run order. Each name is bound both as the benchmark's name and as the
  // key run_case looks up.
  for (const char* name : {"ChatClientPlainCall", "ChatClientStream", "ChatInvokerPlainCall", "ChatInvokerStream",
                           "ResponsesInvokerPlainCall", "ResponsesInvokerStream"}) {
    auto* registered = benchmark::RegisterBenchmark(name, run_case, std::string(name), base_url);
    registered->Unit(benchmark::kMicrosecond);
    // UseRealTime makes Google Benchmark choose iteration counts and report time by wall clock
    // rather than by CPU time.
    if (is_external) registered->MeasureProcessCPUTime()->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  // Returns 1 when Initialize leaves any argument it did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
