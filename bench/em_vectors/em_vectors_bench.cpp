// The CPU cost of one embedding call of 1,000 texts whose reply holds 1,000 vectors of 1,536
// dimensions, through the whole invoker (validation, the span, the retry loop, the client,
// the transport and the reply's decoding) against a loopback fake that answers with a
// reply made before the loop.
//
// OpenAI/base64: the client asks for Base64 float32 vectors (its default); the reply is
// 8.2 MB. OpenAI/float: "encoding_format": "float", decimal vectors of ten significant
// digits read without a JSON value per number; the reply is about 24 MB. Jina: the same
// decimal reply under "embedding".
// CPU time is the benchmark thread's, which runs the invoker and the client; the fake
// server answers on a thread of its own. Bytes processed are the reply's bytes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "support/embedding_fakes.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/em_invoker/jina_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/openai_em_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::schema::Vector;
using Json = nlohmann::ordered_json;

constexpr std::size_t kVectors = 1000;
constexpr std::size_t kDimensions = 1536;

std::vector<EMContent> bench_texts() {
  std::vector<EMContent> texts;
  for (std::size_t i = 0; i < kVectors; ++i) texts.emplace_back("text " + std::to_string(i));
  return texts;
}

boost::asio::awaitable<void> invoke_texts(std::shared_ptr<BaseEMInvoker> invoker, std::vector<EMContent> texts,
                                          std::optional<Json> hyperparameters, std::vector<Vector>& out) {
  out = co_await invoker->invoke(std::move(texts), std::move(hyperparameters));
}

void run_calls(benchmark::State& state, const std::shared_ptr<BaseEMInvoker>& invoker, std::optional<Json> hyperparameters,
               std::size_t reply_bytes) {
  const auto texts = bench_texts();
  boost::asio::io_context context;
  std::vector<Vector> received;
  for (auto _ : state) {
    context.restart();
    boost::asio::co_spawn(context, invoke_texts(invoker, texts, hyperparameters, received), boost::asio::detached);
    context.run();
    if (received.size() != kVectors || received.back().size() != kDimensions) {
      state.SkipWithError("the call did not return 1,000 vectors of 1,536 dimensions");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_bytes));
}

std::shared_ptr<const vorn_rizurodez::schema::ClientConfig> persistent_config() {
  return vorn_rizurodez::schema::ClientConfig::create(
      {.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>()});
}

void BM_OpenAIEmbeddings(benchmark::State& state) {
  const bool base64 = state.range(0) == 1;
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  vorn_test::EmbeddingFake fake(vorn_test::EmbeddingInterface::openai);
  const std::string body = vorn_test::openai_embeddings_body(kVectors, kDimensions, base64);
  fake.always(vorn_test::FakeReply::text(body, 200, "application/json"));
  auto invoker = vorn_rizurodez::em_invoker::OpenAIEMInvoker::create(
      {.model_name = "text-embedding-3-small", .api_key = "sk-bench", .base_url = fake.base_url(),
       .client_config = persistent_config()});
  std::optional<Json> hyperparameters;
  if (!base64) hyperparameters = Json{{"encoding_format", "float"}};
  run_calls(state, invoker, hyperparameters, body.size());
  state.SetLabel(base64 ? "base64" : "float");
}
BENCHMARK(BM_OpenAIEmbeddings)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_JinaEmbeddings(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  vorn_test::EmbeddingFake fake(vorn_test::EmbeddingInterface::jina);
  const std::string body = vorn_test::openai_embeddings_body(kVectors, kDimensions, false);
  fake.always(vorn_test::FakeReply::text(body, 200, "application/json"));
  auto invoker = vorn_rizurodez::em_invoker::JinaEMInvoker::create(
      {.model_name = "jina-embeddings-v3", .api_key = "jina-bench", .base_url = fake.base_url()});
  run_calls(state, invoker, std::nullopt, body.size());
}
BENCHMARK(BM_JinaEmbeddings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
