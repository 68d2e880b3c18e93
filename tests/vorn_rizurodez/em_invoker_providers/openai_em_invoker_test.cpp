/*
 * Tests the OpenAI and Azure OpenAI embedding invokers against a fake OpenAI-style server, plus
 * one check that covers several providers' client options. `openai_invoker` fills in a default
 * model and key and always aims base_url at the fake. The tests pin the exact request body and
 * show that a content tuple is fused into one vector. They also cover retry and error mapping,
 * refusal of reserved hyperparameters, how client kwargs are built, and client rebuild after
 * release. Azure tests add checks of the model id, the deployment as model, key-before-endpoint
 * validation and the endpoint's required suffix.
 */
#include "vorn_rizurodez/em_invoker/openai_em_invoker.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/embedding_fakes.hpp"
#include "support/error_message.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/em_invoker/azure_openai_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/cohere_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/huggingface_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/voyage_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using vorn_rizurodez::em_invoker::AzureOpenAIEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::OpenAIEMInvoker;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
using Json = nlohmann::ordered_json;
namespace exceptions = vorn_rizurodez::exceptions;
namespace schema = vorn_rizurodez::schema;

// Turns each C string into a text EMContent, in order.
std::vector<EMContent> texts(std::initializer_list<const char*> items) {
  std::vector<EMContent> out;
  for (const char* item : items) out.emplace_back(std::string(item));
  return out;
}

// An empty model_name or an absent api_key gets a default. base_url is always the fake's.
std::shared_ptr<OpenAIEMInvoker> openai_invoker(const EmbeddingFake& fake, OpenAIEMInvoker::Options options = {}) {
  if (options.model_name.empty()) options.model_name = "text-embedding-3-small";
  if (!options.api_key) options.api_key = "sk-test";
  options.base_url = fake.base_url();
  return OpenAIEMInvoker::create(std::move(options));
}

TEST(OpenAIEMInvoker, SendsAllTextsInOneRequestKeyByKey) {
  struct Case {
    const char* name;
    std::optional<Json> hyperparameters;
    Json expected_body;
  };
  // Without a format the client asks for Base64 vectors and decodes them; a given format is kept.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt,
       {{"input", {"a", "bb"}}, {"model", "text-embedding-3-small"}, {"encoding_format", "base64"}}},
      {"dimensions and float vectors", Json{{"dimensions", 3}, {"encoding_format", "float"}},
       {{"input", {"a", "bb"}}, {"model", "text-embedding-3-small"}, {"dimensions", 3}, {"encoding_format", "float"}}},
  };
  // nlohmann ordered_json compares objects in key order, so each expected body also fixes the
  // order: input, model, then hyperparameters. When no encoding_format is given, the default one
  // comes last. A fresh fake per case keeps the one-request check to that case.
  for (const auto& c : cases) {
    EmbeddingFake fake(EmbeddingInterface::openai);
    auto invoker = openai_invoker(fake);
    auto vectors = vorn_test::run(invoker->invoke(texts({"a", "bb"}), c.hyperparameters));
    ASSERT_EQ(fake.requests().size(), 1u) << c.name;
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, "/v1/embeddings") << c.name;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test") << c.name;
    EXPECT_EQ(request.json(), c.expected_body) << c.name;
    EXPECT_EQ(vectors, (std::vector<Vector>{fake_embedding(0, "a"), fake_embedding(1, "bb")})) << c.name;
  }
}

TEST(OpenAIEMInvoker, OneTextGivesOneVectorAndTuplesAreFused) {
  EmbeddingFake fake(EmbeddingInterface::openai);
  // The "sum" fuser adds up the vectors of a tuple's items.
  auto invoker = openai_invoker(fake, {.vector_fuser = Json("sum")});
  Vector one = vorn_test::run(invoker->invoke(EMContent(std::string("abc"))));
  EXPECT_EQ(one, fake_embedding(0, "abc"));

  std::vector<EMContent> mixed;
  // One content holding a tuple of two texts. Its items go out as two inputs in one request, and
  // their two vectors come back fused into one.
  mixed.emplace_back(std::vector<vorn_rizurodez::schema::EMContentItem>{std::string("a"), std::string("bcd")});
  auto fused = vorn_test::run(invoker->invoke(mixed));
  EXPECT_EQ(fake.requests().back().json()["input"], Json({"a", "bcd"}));
  ASSERT_EQ(fused.size(), 1u);
  // The two fake vectors are {0, 1, 0.5} for "a" at index 0 and {1, 3, 0.5} for "bcd" at index 1,
  // which sum to {1, 4, 1.0}.
  EXPECT_EQ(fused[0], (Vector{0 + 1, 1 + 3, 1.0f}));
}

TEST(OpenAIEMInvoker, RetriesARateLimitAndTranslatesWhatIsLeft) {
  EmbeddingFake fake(EmbeddingInterface::openai);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::openai, 429, "Slow down", "0"));
  // The 429 is retried, so the fake counts two requests and the second one succeeds.
  auto retried = openai_invoker(fake, {.retry_config = vorn_test::fast_retries(2, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("a")))), fake_embedding(0, "a"));
  EXPECT_EQ(fake.requests().size(), 2u);

  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::openai, 429, "Slow down", "0"));
  // This invoker has no retry config, so each queued error surfaces at once: 429 becomes
  // ProviderRateLimitError and 401 becomes ProviderAuthError.
  auto plain = openai_invoker(fake);
  EXPECT_THROW(vorn_test::run(plain->invoke(EMContent(std::string("a")))), exceptions::ProviderRateLimitError);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::openai, 401, "Bad key"));
  EXPECT_THROW(vorn_test::run(plain->invoke(EMContent(std::string("a")))), exceptions::ProviderAuthError);
}

TEST(OpenAIEMInvoker, RefusesHyperparametersThatNameTheRequestsOwnArguments) {
  EmbeddingFake fake(EmbeddingInterface::openai);
  auto invoker = openai_invoker(fake);
  // "input" and "model" clash with fields the invoker sets itself, so they are refused with
  // ProviderInvalidArgsError and no request goes out.
  for (const char* key : {"input", "model"}) {
    EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("a")), Json{{key, "x"}})),
                 exceptions::ProviderInvalidArgsError)
        << key;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(OpenAIEMInvoker, ClientArgumentsAreTheInvokersOwn) {
  EmbeddingFake fake(EmbeddingInterface::openai);
  const Json model_kwargs = {{"timeout", 5}, {"max_retries", 3}, {"organization", "org-1"}};
  auto invoker = openai_invoker(fake, {.model_kwargs = model_kwargs, .retry_config = Json{{"timeout", 10.0}}});
  // The retry config's timeout of 10.0 replaces the 5 from model_kwargs, and max_retries is forced
  // to 0 instead of 3. Other keys such as organization stay, and api_key and base_url are added at
  // the end in that order.
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"timeout", 10.0},
                                           {"max_retries", 0},
                                           {"organization", "org-1"},
                                           {"api_key", "sk-test"},
                                           {"base_url", fake.base_url()}}));
  vorn_test::run(invoker->invoke(EMContent(std::string("a"))));
  // The organization in model_kwargs reaches the server as the openai-organization header.
  EXPECT_EQ(fake.requests().back().header("openai-organization"), "org-1");
}

TEST(OpenAIEMInvoker, APersistentClientIsRebuiltAfterRelease) {
  EmbeddingFake fake(EmbeddingInterface::openai);
  auto invoker = openai_invoker(fake, {.client_config = schema::ClientConfig::create(
                                           {.lifecycle = schema::ClientLifecycle::PERSISTENT})});
  EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("a")))), fake_embedding(0, "a"));
  // A persistent client also survives a second release. The next invoke builds a new one, so both
  // requests reach the fake.
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->release_resources());
  EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("bb")))), fake_embedding(0, "bb"));
  EXPECT_EQ(fake.requests().size(), 2u);
}

// ---- Azure OpenAI ----

TEST(AzureOpenAIEMInvoker, SendsTheDeploymentAsModelToTheV1Endpoint) {
  // Azure reuses the OpenAI-style fake, served under the fake's Azure endpoint.
  EmbeddingFake fake(EmbeddingInterface::openai);
  vorn_test::ScopedEnv key("AZURE_OPENAI_API_KEY", "az-env");
  // No api_key is given, so the key comes from AZURE_OPENAI_API_KEY. The client timeout ends as
  // 30.0, not the 1 set in model_kwargs, as the check two lines down shows.
  auto invoker = AzureOpenAIEMInvoker::create(
      {.azure_endpoint = fake.azure_endpoint(), .azure_deployment = "embed-small", .model_kwargs = Json{{"timeout", 1}}});
  EXPECT_EQ(invoker->model_id(), "azure-openai/" + fake.azure_endpoint() + ":embed-small");
  EXPECT_EQ(invoker->client_kwargs()["api_key"], "az-env");
  EXPECT_EQ(invoker->client_kwargs()["timeout"], 30.0);
  auto vectors = vorn_test::run(invoker->invoke(texts({"a", "b", "cc"})));
  const auto request = fake.requests().back();
  // The request goes to the endpoint's "/openai/v1" path plus "/embeddings", and the deployment
  // name travels as the body's model.
  EXPECT_EQ(request.path, "/openai/v1/embeddings");
  EXPECT_EQ(request.header("authorization"), "Bearer az-env");
  EXPECT_EQ(request.json()["model"], "embed-small");
  EXPECT_EQ(request.json()["input"], Json({"a", "b", "cc"}));
  EXPECT_EQ(vectors.size(), 3u);
}

TEST(AzureOpenAIEMInvoker, ChecksTheKeyFirstThenTheEndpoint) {
  // The key is checked first, so even an endpoint that fails the suffix rule gets the missing-key
  // message.
  vorn_test::ScopedEnv no_key("AZURE_OPENAI_API_KEY", nullptr);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([] {
              AzureOpenAIEMInvoker::create({.azure_endpoint = "https://x/other", .azure_deployment = "d"});
            }),
            "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and "
            "retry.");
  struct Case {
    std::string endpoint;
    bool valid;
  };
  // The endpoint must end exactly in "/openai/v1": any scheme and host pass. A trailing slash, a
  // query string or different letter case fail.
  const std::vector<Case> cases = {
      {"https://res.openai.azure.com/openai/v1", true},
      {"http://anything/at/all/openai/v1", true},
      {"https://res.openai.azure.com/openai/v1/", false},
      {"https://res.openai.azure.com/openai/v1?x=1", false},
      {"https://res.openai.azure.com/OPENAI/V1", false},
  };
  for (const auto& c : cases) {
    auto build = [&c] { AzureOpenAIEMInvoker::create({.azure_endpoint = c.endpoint, .azure_deployment = "d", .api_key = "k"}); };
    if (c.valid) {
      EXPECT_NO_THROW(build()) << c.endpoint;
    } else {
      EXPECT_EQ(vorn_test::message_of<exceptions::ProviderInvalidArgsError>(build),
                "[AzureOpenAIEMInvoker] The Azure OpenAI endpoint '" + c.endpoint +
                    "' is invalid. Use an endpoint that ends with '/openai/v1' and retry.")
          << c.endpoint;
    }
  }
}

// Every embedding invoker that hands `model_kwargs` to its client refuses an option the
// client cannot take with the package's error, whatever the client lifecycle.
TEST(EMClientOptions, AnOptionTheClientCannotTakeIsThePackagesValueError) {
  using vorn_rizurodez::em_invoker::CohereEMInvoker;
  using vorn_rizurodez::em_invoker::HuggingFaceEMInvoker;
  using vorn_rizurodez::em_invoker::VoyageEMInvoker;
  // "proxies" is not an option any of these clients accepts, so every case must fail with the same
  // kind of message.
  const Json proxies = Json{{"proxies", "http://proxy"}};
  struct Case {
    const char* client;
    std::function<void()> build;
  };
  // OpenAI appears twice, once with the default client and once with a persistent lifecycle given
  // as raw JSON, so both client paths are checked.
  const std::vector<Case> cases = {
      {"OpenAI", [&] { OpenAIEMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = proxies}); }},
      {"OpenAI",
       [&] {
         OpenAIEMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = proxies,
                                  .client_config = Json{{"lifecycle", "persistent"}}});
       }},
      {"Cohere", [&] { CohereEMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = proxies}); }},
      {"Voyage", [&] { VoyageEMInvoker::create({.model_name = "voyage-4", .api_key = "k", .model_kwargs = proxies}); }},
      {"Hugging Face", [&] { HuggingFaceEMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = proxies}); }},
  };
  for (const auto& c : cases) {
    // The message names the client's label, so each case's label must match the one the invoker
    // uses.
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(c.build),
              std::string("Invalid client options: unknown ") + c.client +
                  " client option 'proxies'. Fix `model_kwargs` and retry.");
  }
}

}  // namespace
