// Vector fusion throughput, and the CPU cost of the embedding invoker's pipeline around a
// provider that answers at once.
//
// Fusion: 1,000 vectors of 3,072 dimensions (12.3 MB of floats) into one, read in place,
// by the summing and the averaging fuser, synchronously (`fuse_now`) and through the
// awaitable `fuse` on an io_context. Bytes processed are the vectors' bytes.
//
// Pipeline: `invoke` on a provider whose hook returns ready vectors of 1,024 dimensions
// (taken from a pool made before the loop, so the hook costs almost nothing): one text; a
// list of 16 texts; 8 mixed contents of a text and an image fused by averaging, with
// truncation on. Argument 1 installs a tracer provider with the in-memory exporter
// (emptied every iteration); 0 runs without one.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/in_memory_tracing.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser.hpp"

namespace {

using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::EMContentItem;
using vorn_rizurodez::em_invoker::EMFormattedContent;
using vorn_rizurodez::em_invoker::vector_fuser::AverageVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::BaseVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::SumVectorFuser;
using vorn_rizurodez::schema::Vector;
using Json = nlohmann::ordered_json;

constexpr std::size_t kVectors = 1000;
constexpr std::size_t kDimensions = 3072;

std::vector<Vector> make_vectors() {
  std::vector<Vector> vectors(kVectors, Vector(kDimensions));
  for (std::size_t i = 0; i < kVectors; ++i) {
    for (std::size_t j = 0; j < kDimensions; ++j) vectors[i][j] = static_cast<float>((i * 31 + j * 7) % 97) / 97.0f;
  }
  return vectors;
}

std::vector<const Vector*> rows_of(const std::vector<Vector>& vectors) {
  std::vector<const Vector*> rows;
  for (const auto& vector : vectors) rows.push_back(&vector);
  return rows;
}

void fuse_synchronously(benchmark::State& state, const BaseVectorFuser& fuser) {
  const auto vectors = make_vectors();
  const auto rows = rows_of(vectors);
  for (auto _ : state) {
    Vector fused = fuser.fuse_now(rows);
    benchmark::DoNotOptimize(fused.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVectors * kDimensions * sizeof(float)));
}

void BM_FuseSum(benchmark::State& state) { fuse_synchronously(state, SumVectorFuser()); }
BENCHMARK(BM_FuseSum)->Unit(benchmark::kMillisecond);

void BM_FuseAverage(benchmark::State& state) { fuse_synchronously(state, AverageVectorFuser()); }
BENCHMARK(BM_FuseAverage)->Unit(benchmark::kMillisecond);

void BM_FuseWeightedAverage(benchmark::State& state) {
  fuse_synchronously(state, AverageVectorFuser({.weights = std::vector<double>(kVectors, 0.5)}));
}
BENCHMARK(BM_FuseWeightedAverage)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<void> fuse_into(const BaseVectorFuser& fuser, std::vector<const Vector*> rows, Vector& out) {
  out = co_await fuser.fuse(std::move(rows));
}

void BM_FuseAverageAwaited(benchmark::State& state) {
  const auto vectors = make_vectors();
  const auto rows = rows_of(vectors);
  AverageVectorFuser fuser;
  boost::asio::io_context context;
  Vector fused;
  for (auto _ : state) {
    boost::asio::co_spawn(context, fuse_into(fuser, rows, fused), boost::asio::detached);
    context.restart();
    context.run();
    benchmark::DoNotOptimize(fused.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVectors * kDimensions * sizeof(float)));
}
BENCHMARK(BM_FuseAverageAwaited)->Unit(benchmark::kMillisecond);

// A provider whose hook hands out vectors made in advance.
class ReadyEMInvoker : public BaseEMInvoker {
 public:
  ReadyEMInvoker(Options options)
      : BaseEMInvoker(vorn_rizurodez::schema::ModelId::from_string("openai/embed-bench"), traits(),
                      std::move(options)) {}

  std::vector<Vector> pool;

 protected:
  static vorn_rizurodez::em_invoker::EMInvokerTraits traits() {
    vorn_rizurodez::em_invoker::EMInvokerTraits out;
    out.class_name = "ReadyEMInvoker";
    out.supported_attachments = {vorn_rizurodez::schema::AttachmentType::IMAGE};
    return out;
  }

  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content, const Json&) override {
    std::vector<Vector> out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      out.push_back(std::move(pool.back()));
      pool.pop_back();
    }
    co_return out;
  }
};

boost::asio::awaitable<void> invoke_list(std::shared_ptr<ReadyEMInvoker> invoker, std::vector<EMContent> contents,
                                         std::size_t& received) {
  auto vectors = co_await invoker->invoke(std::move(contents));
  received = vectors.size();
}

void run_pipeline(benchmark::State& state, BaseEMInvoker::Options options, const std::vector<EMContent>& contents,
                  std::size_t provider_vectors) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto invoker = BaseEMInvoker::create<ReadyEMInvoker>(std::move(options));
  boost::asio::io_context context;
  vorn_test::InMemoryTracing tracing(state.range(0) != 0);
  std::size_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < provider_vectors; ++i) invoker->pool.emplace_back(1024, 0.25f);
    std::vector<EMContent> call = contents;
    state.ResumeTiming();
    boost::asio::co_spawn(context, invoke_list(invoker, std::move(call), received), boost::asio::detached);
    context.restart();
    context.run();
    tracing.drain();
  }
  if (received != contents.size()) state.SkipWithError("wrong number of vectors");
}

void BM_InvokeOneText(benchmark::State& state) { run_pipeline(state, {}, {std::string("a short query")}, 1); }
BENCHMARK(BM_InvokeOneText)->Arg(0)->Arg(1);

void BM_InvokeSixteenTexts(benchmark::State& state) {
  std::vector<EMContent> contents;
  for (int i = 0; i < 16; ++i) contents.emplace_back("passage number " + std::to_string(i));
  run_pipeline(state, {}, contents, 16);
}
BENCHMARK(BM_InvokeSixteenTexts)->Arg(0)->Arg(1);

void BM_InvokeEightFusedMixedContents(benchmark::State& state) {
  auto image = std::make_shared<vorn_rizurodez::schema::Attachment>(vorn_rizurodez::schema::Attachment::Options{
      .data = std::string(4096, 'x'), .filename = "photo.png", .mime_type = "image/png"});
  std::vector<EMContent> contents;
  for (int i = 0; i < 8; ++i) {
    contents.emplace_back(std::vector<EMContentItem>{"caption " + std::to_string(i) + std::string(40, 'z'), image});
  }
  BaseEMInvoker::Options options;
  options.vector_fuser = std::string("average");
  options.truncation_config = Json{{"max_length", 32}};
  run_pipeline(state, std::move(options), contents, 16);
}
BENCHMARK(BM_InvokeEightFusedMixedContents)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
