// CPU cost of the LangChain invokers' own work around a model that answers at once: the
// messages turned into LangChain messages (and through their JSON form), the reply read
// into an output, the streamed chunks added up into one message and passed on as events.
//
// LangChainInvoke: `invoke` of three messages (system, user, assistant) on a chat model
// whose `_agenerate` returns a prepared AI message with usage. LangChainStream/N: the same
// call streamed to an event emitter, the model yielding N text chunks of 6 bytes and a usage
// chunk. EMInvokerEmbeddings/N: the adapter's `aembed_documents` of N texts (flags off) on a
// LangChain embedding invoker whose embeddings object returns prepared 1,024-dimension
// vectors. Info logging off.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "provider_clients/langchain/chat_model.hpp"
#include "provider_clients/langchain/embeddings.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/em_invoker/langchain.hpp"
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/langchain_lm_invoker.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace {

namespace lc = provider_clients::langchain;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::lm_invoker::InvokeOptions;
using vorn_rizurodez::lm_invoker::LangChainLMInvoker;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;

// A chat model with no I/O. A plain call returns one prepared AI message that carries usage and a
// stop reason. A streamed call yields `chunks` messages of "piece " and then one empty message
// carrying the same usage and metadata, so a run with 200 chunks streams 201 messages.
class ReadyChatModel : public lc::BaseChatModel {
 public:
  explicit ReadyChatModel(std::size_t chunks) {
    answer_ = lc::AIMessage("Hello there, this is the answer.");
    answer_.usage_metadata = Json{{"input_tokens", 12}, {"output_tokens", 8}, {"total_tokens", 20}};
    answer_.response_metadata = {{"finish_reason", "stop"}};
    for (std::size_t i = 0; i < chunks; ++i) chunks_.push_back(lc::AIMessage("piece "));
    // The closing chunk has empty text, so the combined text is only the pieces, and the usage is
    // attached to one chunk only.
    lc::BaseMessage last = lc::AIMessage("");
    last.usage_metadata = answer_.usage_metadata;
    last.response_metadata = answer_.response_metadata;
    chunks_.push_back(std::move(last));
  }
  // These three identity values are what the invoker sees of the model; they are fixed so every
  // run describes the same model.
  Json model_dump() const override { return {{"model", "ready-1"}}; }
  std::string module_name() const override { return "bench_pkg.chat"; }
  std::string class_name() const override { return "ReadyChatModel"; }

 protected:
  // Both the messages and the options are ignored, and every call gets a copy of the same answer.
  boost::asio::awaitable<lc::BaseMessage> _agenerate(std::vector<lc::BaseMessage>, Json) override { co_return answer_; }
  boost::asio::awaitable<std::unique_ptr<lc::MessageChunkStream>> _astream(std::vector<lc::BaseMessage>, Json) override {
    // Each call gets a new stream over the stored chunks, so every iteration replays the full
    // list.
    co_return std::make_unique<lc::ListChunkStream>(chunks_);
  }

 private:
  lc::BaseMessage answer_;
  std::vector<lc::BaseMessage> chunks_;
};

// Returns one vector per text, each 1,024 floats of 0.5, so 16 texts give 16 identical vectors
// with no work that scales with text length.
class ReadyEmbeddings : public lc::Embeddings {
 public:
  Json model_dump() const override { return {{"model", "embed-ready"}}; }
  std::string module_name() const override { return "bench_pkg.embeddings"; }
  std::string class_name() const override { return "ReadyEmbeddings"; }
  boost::asio::awaitable<std::vector<lc::Vector>> aembed_documents(std::vector<std::string> texts, Json) override {
    co_return std::vector<lc::Vector>(texts.size(), vector_);
  }

 private:
  lc::Vector vector_ = lc::Vector(1024, 0.5f);
};

// Counts each event it is handed; close has nothing to release.
class CountingHandler : public vorn_core::EventHandler {
 public:
  boost::asio::awaitable<void> handle(const vorn_core::Event&) override {
    ++count;
    co_return;
  }
  boost::asio::awaitable<void> close() override { co_return; }
  std::size_t count = 0;
};

std::vector<Message> three_messages() {
  return {Message::system("Be brief."), Message::user("What is the weather like in Oslo today?"),
          Message::assistant("It is sunny.")};
}

// The result goes out through a reference because a detached coroutine has no return path;
// `output` lives in the caller, which runs the context to completion before reading it.
boost::asio::awaitable<void> invoke_into(std::shared_ptr<LangChainLMInvoker> invoker, std::vector<Message> messages,
                                         InvokeOptions call, LMOutput& output) {
  output = co_await invoker->invoke(std::move(messages), std::move(call));
}

void run_invoke(benchmark::State& state, std::size_t chunks, bool streamed) {
  // Raises the log level so info logging adds no cost to the timed loop.
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  // The invoker, handler and emitter are built once. Each iteration only builds fresh options, and
  // only the streamed variant attaches the emitter.
  auto invoker = LangChainLMInvoker::create({.model = std::make_shared<ReadyChatModel>(chunks)});
  auto handler = std::make_shared<CountingHandler>();
  auto emitter = std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{handler});
  boost::asio::io_context context;
  LMOutput output;
  for (auto _ : state) {
    InvokeOptions call;
    if (streamed) call.event_emitter = emitter;
    boost::asio::co_spawn(context, invoke_into(invoker, three_messages(), std::move(call), output), boost::asio::detached);
    // The previous run() returned because the context ran out of work, which marks it stopped;
    // without restart the next run() would return at once without running the new coroutine.
    context.restart();
    context.run();
    benchmark::DoNotOptimize(output.outputs.data());
  }
  // Checks the last iteration's output, so a model reply that never reached the output fails the
  // run instead of timing nothing.
  if (output.text().empty()) state.SkipWithError("no answer");
}

void LangChainInvoke(benchmark::State& state) { run_invoke(state, 0, false); }
BENCHMARK(LangChainInvoke);

void LangChainStream(benchmark::State& state) {
  run_invoke(state, static_cast<std::size_t>(state.range(0)), true);
  // The rate flag divides by elapsed time and the invert flag turns that into time per chunk. For
  // example, 1,000 iterations of 200 chunks in 0.1 s give 200,000 chunks, or 5e-7 s each. The
  // whole call, not just its chunk work, is divided among the chunks.
  state.counters["per_chunk_ns"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LangChainStream)->Arg(200)->Arg(2000);

boost::asio::awaitable<void> embed_into(vorn_rizurodez::em_invoker::EMInvokerEmbeddings& adapter,
                                        std::vector<std::string> texts, std::size_t& count) {
  auto vectors = co_await adapter.aembed_documents(std::move(texts), Json::object());
  // The vector count goes out through a reference so the check after the loop can compare it with
  // the input size.
  count = vectors.size();
}

void EMInvokerEmbeddings(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto invoker = vorn_rizurodez::em_invoker::LangChainEMInvoker::create({.model = std::make_shared<ReadyEmbeddings>()});
  // The adapter wraps the invoker; the empty object passed per call above is the call's options.
  vorn_rizurodez::em_invoker::EMInvokerEmbeddings adapter({.em_invoker = invoker});
  // Built once, but embed_into takes the vector by value, so each iteration copies the N strings
  // inside the timed loop.
  const std::vector<std::string> texts(static_cast<std::size_t>(state.range(0)), "a short text to embed");
  boost::asio::io_context context;
  std::size_t count = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(context, embed_into(adapter, texts, count), boost::asio::detached);
    context.restart();
    context.run();
  }
  // Only the last iteration's count is compared.
  if (count != texts.size()) state.SkipWithError("wrong vector count");
}
BENCHMARK(EMInvokerEmbeddings)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
