/*
 * Tests the Hugging Face embedding invoker and its inference client against a local fake HTTP
 * server. The `huggingface` helper builds every invoker with the same model and a default token.
 * It also sets a base_url that points at the fake's "/endpoint" route, so requests reach that
 * dedicated endpoint unless a test sets its own base_url. The client test leaves out base_url, so
 * its request takes the router route that the fake also serves. Other tests cover how the invoker
 * reads reply shapes, rebuilds its client after release, finds its token, and turns 503 and 429
 * replies into retries or errors.
 */
#include "vorn_rizurodez/em_invoker/huggingface_em_invoker.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/em_invoker_providers/provider_fixture.hpp"
#include "provider_clients/huggingface/inference_client.hpp"
#include "support/embedding_fakes.hpp"
#include "support/error_message.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using namespace em_provider_test;
using vorn_rizurodez::em_invoker::HuggingFaceEMInvoker;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
namespace exceptions = vorn_rizurodez::exceptions;

constexpr const char* kModel = "sentence-transformers/all-MiniLM-L6-v2";

// A fake that serves a dedicated endpoint at "/endpoint" and the router's route of the model.
struct HuggingFaceFake : EmbeddingFake {
  HuggingFaceFake() : EmbeddingFake(EmbeddingInterface::huggingface) {
    serve("/endpoint");
    serve("/hf-inference/models/sentence-transformers/all-MiniLM-L6-v2/pipeline/feature-extraction");
  }
};

// Fills in only what the caller left unset. An absent api_key becomes "hf-token", but an empty
// string counts as set and passes through, which the environment test relies on. base_url is added
// inside model_kwargs only when it is missing. Options arrives by value, so the caller's struct is
// untouched.
std::shared_ptr<HuggingFaceEMInvoker> huggingface(const EmbeddingFake& fake, HuggingFaceEMInvoker::Options options) {
  options.model_name = kModel;
  if (!options.api_key) options.api_key = "hf-token";
  Json kwargs = options.model_kwargs.value_or(Json::object());
  if (!kwargs.contains("base_url")) kwargs["base_url"] = fake.base_url() + "/endpoint";
  options.model_kwargs = kwargs;
  return HuggingFaceEMInvoker::create(std::move(options));
}

TEST(HuggingFaceEMInvoker, SendsOneRequestPerTextAndKeepsTheInputOrder) {
  HuggingFaceFake fake;
  auto invoker = huggingface(fake, {});
  // The "normalize" hyperparameter is sent in every request body next to "inputs", as the expected
  // bodies below show.
  auto vectors = vorn_test::run(invoker->invoke(texts({"a", "bbb", "cc"}), Json{{"normalize", true}}));
  // Each reply is one row whose second value is its text's length.
  EXPECT_EQ(vectors, (std::vector<Vector>{fake_embedding(0, "a"), fake_embedding(0, "bbb"), fake_embedding(0, "cc")}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bodies go into a multiset because the three requests may reach the fake in any order. Only
  // the returned vectors must follow the input order.
  std::multiset<std::string> bodies;
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/endpoint");
    EXPECT_EQ(request.header("authorization"), "Bearer hf-token");
    bodies.insert(request.json().dump());
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{R"({"inputs":"a","normalize":true})", R"({"inputs":"bbb","normalize":true})",
                                                R"({"inputs":"cc","normalize":true})"}));
}

TEST(HuggingFaceInferenceClient, WithoutAnEndpointAsksTheRouterForTheModelsFeatureExtraction) {
  HuggingFaceFake fake;
  // The client is built straight from client kwargs with no base_url, so it must fall back to
  // router_url. Headers given here are forwarded as they are, and the check below reads them back
  // by lowercase name.
  auto options = provider_clients::huggingface::InferenceClientOptions::from_client_kwargs(
      Json{{"model", kModel}, {"token", "t"}, {"headers", {{"X-Wait-For-Model", "true"}}}});
  options.router_url = fake.base_url() + "/hf-inference";
  provider_clients::huggingface::AsyncInferenceClient client(std::move(options));
  auto features = vorn_test::run(client.feature_extraction("abc", Json::object()));
  EXPECT_EQ(features.dimensions, 2);
  const auto request = fake.requests().back();
  EXPECT_EQ(request.path, "/hf-inference/models/sentence-transformers/all-MiniLM-L6-v2/pipeline/feature-extraction");
  EXPECT_EQ(request.header("x-wait-for-model"), "true");
  EXPECT_EQ(request.json(), (Json{{"inputs", "abc"}}));
  vorn_test::run(client.close());
  // Once close has run, a later call throws std::logic_error instead of reopening the client.
  EXPECT_THROW(vorn_test::run(client.feature_extraction("abc", Json::object())), std::logic_error);
}

TEST(HuggingFaceEMInvoker, AcceptsOneVectorPerTextAndRefusesOtherShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Vector> expected;
  };
  // A reply counts only if it reduces to exactly one vector: a flat list or a single row. Several
  // rows, a nested per-token shape or an empty list each become ProviderInternalError.
  const std::vector<Case> cases = {
      {"flat", "[0.5, 1.5]", Vector{0.5f, 1.5f}},
      {"one row", "[[0.5, 1.5]]", Vector{0.5f, 1.5f}},
      {"two rows", "[[1], [2]]", std::nullopt},
      {"token by token", "[[[1, 2]]]", std::nullopt},
      {"empty", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a new fake, so the pushed body is the first and only reply the invoker sees.
    HuggingFaceFake fake;
    fake.push(vorn_test::FakeReply::text(c.body, 200, "application/json"));
    auto invoker = huggingface(fake, {});
    if (c.expected) {
      EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("a")))), *c.expected) << c.name;
    } else {
      EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("a")))), exceptions::ProviderInternalError)
          << c.name;
    }
  }
}

TEST(HuggingFaceEMInvoker, ACallAfterReleaseBuildsANewClient) {
  HuggingFaceFake fake;
  auto invoker = huggingface(fake, {});
  vorn_test::run(invoker->invoke(EMContent(std::string("a"))));
  // Releasing twice in a row must not fail. The next invoke then builds a new client, and the fake
  // counts both requests together.
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->release_resources());
  EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("bb")))), fake_embedding(0, "bb"));
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(HuggingFaceEMInvoker, TokenComesFromTheArgumentOrTheEnvironment) {
  HuggingFaceFake fake;
  {
    vorn_test::ScopedEnv token("HF_TOKEN", "env-token");
    // The empty api_key gets past the helper's default, so the invoker itself falls back to
    // HF_TOKEN.
    vorn_test::run(huggingface(fake, {.api_key = ""})->invoke(EMContent(std::string("a"))));
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer env-token");
  }
  // A null value clears HF_TOKEN, so create with no api_key has no token to find and throws the
  // missing-key message.
  vorn_test::ScopedEnv none("HF_TOKEN", nullptr);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [] { HuggingFaceEMInvoker::create({.model_name = kModel}); }),
            "The API key is missing. Provide `api_key` or set the 'HF_TOKEN' environment variable and retry.");
  // Passing "token" through model_kwargs is refused at construction with RizurodezTypeError.
  EXPECT_THROW(huggingface(fake, {.model_kwargs = Json{{"token", "t"}}}), exceptions::RizurodezTypeError);
  // An image attachment is refused with RizurodezValueError.
  EXPECT_THROW(vorn_test::run(huggingface(fake, {})->invoke(EMContent(attachment("image/png")))),
               exceptions::RizurodezValueError);
}

TEST(HuggingFaceEMInvoker, RetriesAnOverloadedModel) {
  HuggingFaceFake fake;
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::huggingface, 503, "Model is loading"));
  // With a retry config the queued 503 is followed by a second attempt, which gets the fake's
  // default reply.
  auto retried = huggingface(fake, {.retry_config = vorn_test::fast_retries(1, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("a")))), fake_embedding(0, "a"));
  // The second invoker has no retry config, so the queued 429 becomes ProviderRateLimitError right
  // away.
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::huggingface, 429, "Slow down", "0"));
  EXPECT_THROW(vorn_test::run(huggingface(fake, {})->invoke(EMContent(std::string("a")))),
               exceptions::ProviderRateLimitError);
}

}  // namespace
