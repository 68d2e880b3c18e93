/*
 * Tests the Jina embedding invoker against a local fake server that speaks the Jina interface.
 * Every invoker comes from the `jina` helper, which supplies a default key and always points
 * base_url at the fake. The tests check how texts and images turn into input items and how
 * hyperparameters and model_kwargs merge into the body. They also cover where the key comes from,
 * the rule that only multimodal models take images, how the vector is read from each reply item,
 * and how a 503 and a 429 are handled.
 */
#include "vorn_rizurodez/em_invoker/jina_em_invoker.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/em_invoker_providers/provider_fixture.hpp"
#include "support/embedding_fakes.hpp"
#include "support/error_message.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using namespace em_provider_test;
using vorn_rizurodez::em_invoker::JinaEMInvoker;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
namespace exceptions = vorn_rizurodez::exceptions;

// An absent api_key becomes "jina-key", while an empty one passes through to trigger the
// environment fallback. base_url is always replaced by the fake's address.
std::shared_ptr<JinaEMInvoker> jina(const EmbeddingFake& fake, JinaEMInvoker::Options options) {
  if (!options.api_key) options.api_key = "jina-key";
  options.base_url = fake.base_url();
  return JinaEMInvoker::create(std::move(options));
}

TEST(JinaEMInvoker, SendsTextsAndImagesAsInputItemsKeyByKey) {
  struct Case {
    const char* name;
    std::optional<Json> hyperparameters;
    std::optional<Json> model_kwargs;
    Json expected_body;
  };
  // A text becomes a {"text": ...} item and an image attachment becomes an {"image": data URL}
  // item, in the order of the contents.
  const Json input = Json::parse(R"([{"text": "a"}, {"image": "data:image/png;base64,YWJjZA=="}])");
  // Hyperparameters are added to the body after model and input. A model_kwargs key replaces the
  // same hyperparameter: dimensions 8 ends as 4. A "model" hyperparameter replaces the configured
  // model name.
  const std::vector<Case> cases = {
      {"bare", std::nullopt, std::nullopt, {{"model", "jina-clip-v2"}, {"input", input}}},
      {"hyperparameters replaced by model_kwargs", Json{{"task", "retrieval.query"}, {"dimensions", 8}},
       Json{{"dimensions", 4}},
       {{"model", "jina-clip-v2"}, {"input", input}, {"task", "retrieval.query"}, {"dimensions", 4}}},
      {"a hyperparameter replaces the model", Json{{"model", "jina-clip-v1"}}, std::nullopt,
       {{"model", "jina-clip-v1"}, {"input", input}}},
  };
  for (const auto& c : cases) {
    EmbeddingFake fake(EmbeddingInterface::jina);
    auto invoker = jina(fake, {.model_name = "jina-clip-v2", .model_kwargs = c.model_kwargs});
    std::vector<EMContent> contents{std::string("a"), attachment("image/png")};
    auto vectors = vorn_test::run(invoker->invoke(contents, c.hyperparameters));
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, "/v1/embeddings") << c.name;
    EXPECT_EQ(request.header("authorization"), "Bearer jina-key") << c.name;
    EXPECT_EQ(request.json(), c.expected_body) << c.name;
    // The fake's vector for each item depends on its index and its JSON item, so this check also
    // proves the input order is kept.
    EXPECT_EQ(vectors, (std::vector<Vector>{fake_embedding(0, input[0]), fake_embedding(1, input[1])})) << c.name;
  }
}

TEST(JinaEMInvoker, TakesTheKeyFromTheEnvironmentOrRefusesToStart) {
  EmbeddingFake fake(EmbeddingInterface::jina);
  {
    vorn_test::ScopedEnv key("JINA_API_KEY", "env-key");
    // An empty api_key makes the invoker read JINA_API_KEY instead.
    auto invoker = jina(fake, {.model_name = "jina-embeddings-v3", .api_key = ""});
    vorn_test::run(invoker->invoke(EMContent(std::string("a"))));
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer env-key");
  }
  vorn_test::ScopedEnv none("JINA_API_KEY", nullptr);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [] { JinaEMInvoker::create({.model_name = "jina-embeddings-v3"}); }),
            "The API key is missing. Provide `api_key` or set the 'JINA_API_KEY' environment variable and retry.");
}

TEST(JinaEMInvoker, OnlyTheMultimodalModelsTakeImages) {
  EmbeddingFake fake(EmbeddingInterface::jina);
  // "JINA-CLIP-V2" is refused even though "jina-clip-v2" takes images in the first test, so the
  // multimodal check is case-sensitive.
  for (const char* model : {"jina-embeddings-v3", "JINA-CLIP-V2"}) {
    auto invoker = jina(fake, {.model_name = model});
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                  [&] { vorn_test::run(invoker->invoke(EMContent(attachment("image/png")))); }),
              "The '" + std::string(model) +
                  "' model does not support attachments. Pass text only or use a model that supports attachments.");
  }
  // Both refusals happen before anything is sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(JinaEMInvoker, ReadsEachItemsVectorOrFailsAsAProviderError) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Vector> expected;  // absent: ProviderInternalError
  };
  // An empty or null "embedding" falls back to "embeddings". When both are empty, when "data" is
  // missing, or when there are fewer items than inputs, the result is ProviderInternalError.
  const std::vector<Case> cases = {
      {"embedding", R"({"data": [{"embedding": [1, 2]}]})", Vector{1, 2}},
      {"empty embedding, embeddings", R"({"data": [{"embedding": [], "embeddings": [3, 4]}]})", Vector{3, 4}},
      {"null embedding, embeddings", R"({"data": [{"embedding": null, "embeddings": [5]}]})", Vector{5}},
      {"neither", R"({"data": [{"embedding": []}]})", std::nullopt},
      {"empty embeddings", R"({"data": [{"embeddings": []}]})", std::nullopt},
      {"no data", R"({"error": "busy"})", std::nullopt},
      {"one vector too few", R"({"data": []})", std::nullopt},
  };
  for (const auto& c : cases) {
    EmbeddingFake fake(EmbeddingInterface::jina);
    fake.push(vorn_test::FakeReply::text(c.body, 200, "application/json"));
    auto invoker = jina(fake, {.model_name = "jina-embeddings-v3"});
    if (c.expected) {
      EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("a")))), *c.expected) << c.name;
    } else {
      EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("a")))), exceptions::ProviderInternalError)
          << c.name;
    }
  }
}

TEST(JinaEMInvoker, RetriesAnOverloadedServer) {
  EmbeddingFake fake(EmbeddingInterface::jina);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::jina, 503, "Overloaded"));
  auto retried = jina(fake, {.model_name = "jina-embeddings-v3", .retry_config = vorn_test::fast_retries(1, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("abc")))), fake_embedding(0, Json{{"text", "abc"}}));
  // Two requests reach the fake: the 503 and the retry that succeeds.
  EXPECT_EQ(fake.requests().size(), 2u);

  // The plain invoker has no retry config, so this 429 surfaces as ProviderRateLimitError.
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::jina, 429, "Too many", "1"));
  auto plain = jina(fake, {.model_name = "jina-embeddings-v3"});
  EXPECT_THROW(vorn_test::run(plain->invoke(EMContent(std::string("abc")))), exceptions::ProviderRateLimitError);
}

}  // namespace
