// Whole calls of the embedding providers against their loopback fakes: 16 texts per call,
// replies of 1,024-float vectors (vLLM, Bedrock Cohere) or 2-float rows (Snowflake, where
// the fake runs the statement). The time is the wall time of one `invoke` on its own
// io_context, server work on the loopback included; info logging off.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bedrock_embedding_fake.hpp"
#include "support/run_coroutine.hpp"
#include "support/snowflake_fake.hpp"
#include "support/vllm_fake.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"

namespace {

using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::BedrockEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::SnowflakeEMInvoker;
using vorn_rizurodez::em_invoker::VLLMEMInvoker;
using Json = nlohmann::ordered_json;

// Every call sends this many texts, so each vLLM and Bedrock reply carries 16 vectors of 1,024
// floats.
constexpr int kTexts = 16;

// This is called inside each timed loop, so building the 16 strings is part of the measured time
// of every call.
std::vector<EMContent> texts() {
  std::vector<EMContent> out;
  for (int i = 0; i < kTexts; ++i) out.emplace_back("a short passage of text number " + std::to_string(i));
  return out;
}

// The values repeat every 997 entries and run from -0.25 up to 0.746 (i = 996 gives 0.996 - 0.25);
// the vector is built once, before any timing.
Json vector_of(std::size_t dimensions) {
  Json vector = Json::array();
  for (std::size_t i = 0; i < dimensions; ++i) vector.push_back(0.001 * static_cast<double>(i % 997) - 0.25);
  return vector;
}

// This is called at the start of each benchmark so that info-level logging stays out of the timed
// calls.
void quiet() { vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING); }

void BM_VLLMInvoke16Texts(benchmark::State& state) {
  quiet();
  vorn_test::vllm::VLLMFake fake;
  // The reply body is built once; the handler's capture copies it for each request it answers.
  const auto reply = vorn_test::vllm::VLLMFake::reply_of(vector_of(1024));
  // The handler ignores the request body and answers every request with the same prepared reply.
  fake.on_request([reply](const Json&) { return vorn_test::FakeReply::json(reply); });
  auto invoker = BaseEMInvoker::create<VLLMEMInvoker>(VLLMEMInvoker::Options{.model_name = "m", .base_url = fake.base_url()});
  // vorn_test::run drives the call to completion on its own io_context, and DoNotOptimize keeps
  // the returned vectors alive.
  for (auto _ : state) benchmark::DoNotOptimize(vorn_test::run(invoker->invoke(texts())));
}
BENCHMARK(BM_VLLMInvoke16Texts)->Unit(benchmark::kMicrosecond);

void BM_BedrockCohereInvoke16Texts(benchmark::State& state) {
  quiet();
  vorn_test::bedrock::BedrockEmbeddingFake fake;
  const Json vector = vector_of(1024);
  // This reply holds one copy of the vector per entry in the request's "texts" array, so its
  // length follows the request.
  fake.on_invoke_model("cohere.embed-english-v3", [vector](const Json& body) {
    Json embeddings = Json::array();
    for (std::size_t i = 0; i < body["texts"].size(); ++i) embeddings.push_back(vector);
    return vorn_test::FakeReply::json(Json{{"embeddings", embeddings}});
  });
  // The credentials are the fake's own constants, and "endpoint_url" in the model kwargs sends the
  // client to the loopback fake.
  auto invoker = BaseEMInvoker::create<BedrockEMInvoker>(BedrockEMInvoker::Options{
      .model_name = "cohere.embed-english-v3", .access_key_id = std::string(vorn_test::bedrock::kAccessKeyId),
      .secret_access_key = std::string(vorn_test::bedrock::kSecretAccessKey),
      .model_kwargs = Json{{"endpoint_url", fake.endpoint_url()}}});
  for (auto _ : state) benchmark::DoNotOptimize(vorn_test::run(invoker->invoke(texts())));
}
BENCHMARK(BM_BedrockCohereInvoke16Texts)->Unit(benchmark::kMicrosecond);

void BM_SnowflakeInvoke16Texts(benchmark::State& state) {
  quiet();
  // The fake is set up with the token "pat", and the invoker connects through the connection
  // config that the fake hands out.
  vorn_test::snowflake::SnowflakeFake fake({.token = "pat"});
  auto invoker = BaseEMInvoker::create<SnowflakeEMInvoker>(
      SnowflakeEMInvoker::Options{.model_name = "e5-base-v2", .connection_config = fake.connection_config()});
  for (auto _ : state) benchmark::DoNotOptimize(vorn_test::run(invoker->invoke(texts())));
}
BENCHMARK(BM_SnowflakeInvoke16Texts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
