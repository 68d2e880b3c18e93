/*
 * Tests the Google embedding invoker against a fake that serves two paths for two models: the Gen
 * AI batchEmbedContents path and the Vertex AI predict path. With an API key, every content of a
 * call goes out in one batch request, and hyperparameters are translated to the batch field names.
 * With service-account credentials, the invoker switches to Vertex AI and authenticates with a
 * bearer token obtained from a token fake. The tests also cover how mixed contents are sent whole
 * or split for a fuser, how the timeout and credentials reach the client parameters, and quota
 * retries.
 */
#include "vorn_rizurodez/em_invoker/google_em_invoker.hpp"

#include <gtest/gtest.h>

#include "support/embedding_fakes.hpp"
#include "support/error_message.hpp"
#include "support/google_fake.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/em_invoker_providers/provider_fixture.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using namespace em_provider_test;
using vorn_rizurodez::em_invoker::GoogleEMInvoker;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
namespace exceptions = vorn_rizurodez::exceptions;

// Registers both the batch path and the predict path for each model the tests use. A request to
// any other path has no handler here.
struct GoogleEmbeddingFake : EmbeddingFake {
  GoogleEmbeddingFake() : EmbeddingFake(EmbeddingInterface::google) {
    for (const char* model : {"gemini-embedding-001", "gemini-embedding-2-preview"}) {
      serve("/v1beta/models/" + std::string(model) + ":batchEmbedContents");
      serve("/v1/projects/test-project/locations/us-central1/publishers/google/models/" + std::string(model) + ":predict");
    }
  }
};

// The API key is defaulted only when no credential of any kind is given, so the Vertex AI test is
// not tripped by the rule that allows only one of the three.
std::shared_ptr<GoogleEMInvoker> google(const EmbeddingFake& fake, GoogleEMInvoker::Options options) {
  if (options.model_name.empty()) options.model_name = "gemini-embedding-001";
  if (!options.api_key && !options.credentials_info && !options.credentials_path) options.api_key = "g-key";
  options.base_url = fake.base_url();
  return GoogleEMInvoker::create(std::move(options));
}

// Wraps several items into one mixed content, as opposed to a list of separate contents.
EMContent mixed(std::vector<EMContentItem> parts) { return parts; }

// Expected JSON parts for the text "a" and for the inline PNG made by the shared attachment
// helper.
const Json kTextPart = {{"text", "a"}};
const Json kImagePart = {{"inlineData", {{"mimeType", "image/png"}, {"data", "YWJjZA=="}}}};

// Text, image and PDF all travel as separate entries of one batch request. Each entry repeats the
// "models/"-prefixed model and carries task_type and output_dimensionality as taskType and
// outputDimensionality. Inline data keeps its MIME type.
TEST(GoogleEMInvoker, SendsEveryContentInOneBatchKeyByKey) {
  GoogleEmbeddingFake fake;
  auto invoker = google(fake, {});
  std::vector<EMContent> contents{std::string("a"), attachment("image/png"), attachment("application/pdf", "pdf")};
  auto vectors = vorn_test::run(
      invoker->invoke(contents, Json{{"task_type", "RETRIEVAL_DOCUMENT"}, {"output_dimensionality", 3}}));
  const auto request = fake.requests().back();
  EXPECT_EQ(request.path, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
  EXPECT_EQ(request.header("x-goog-api-key"), "g-key");
  const Json document_part = {{"inlineData", {{"mimeType", "application/pdf"}, {"data", "cGRm"}}}};
  const Json expected_contents = Json::array(
      {{{"parts", {kTextPart}}}, {{"parts", {kImagePart}}}, {{"parts", {document_part}}}});
  Json expected_requests = Json::array();
  for (const Json& content : expected_contents) {
    expected_requests.push_back({{"model", "models/gemini-embedding-001"},
                                 {"content", content},
                                 {"taskType", "RETRIEVAL_DOCUMENT"},
                                 {"outputDimensionality", 3}});
  }
  EXPECT_EQ(request.json(), (Json{{"requests", expected_requests}}));
  ASSERT_EQ(vectors.size(), 3u);
  // Each vector matches the fake's value for its own index and content, so the batch order is
  // kept.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(vectors[i], fake_embedding(i, expected_contents[i])) << i;
}

// contents_sent is the number of batch entries. Sent whole, the second-generation model gets 2
// entries, the mixed content among them. With a fuser the mixed content is split, giving 1 + 2 = 3
// entries. Without a fuser, the first-generation model refuses before any request is made. Either
// way the call returns one vector per content.
TEST(GoogleEMInvoker, MixedContentsGoWholeToTheSecondGenerationOrAreFused) {
  struct Case {
    const char* name;
    std::string model;
    bool fuser;
    std::size_t contents_sent;  // 0: refused before any request
  };
  const std::vector<Case> cases = {
      {"whole", "gemini-embedding-2-preview", false, 2},
      {"split and fused", "gemini-embedding-2-preview", true, 3},
      {"no fuser, first generation", "gemini-embedding-001", false, 0},
  };
  for (const auto& c : cases) {
    GoogleEmbeddingFake fake;
    GoogleEMInvoker::Options options{.model_name = c.model};
    // The fuser is named by its JSON value.
    if (c.fuser) options.vector_fuser = Json("average");
    auto invoker = google(fake, std::move(options));
    std::vector<EMContent> contents{std::string("a"), mixed({std::string("a"), attachment("image/png")})};
    if (c.contents_sent == 0) {
      EXPECT_THROW(vorn_test::run(invoker->invoke(contents)), exceptions::RizurodezValueError) << c.name;
      EXPECT_TRUE(fake.requests().empty()) << c.name;
      continue;
    }
    auto vectors = vorn_test::run(invoker->invoke(contents));
    const Json requests = fake.requests().back().json()["requests"];
    EXPECT_EQ(requests.size(), c.contents_sent) << c.name;
    EXPECT_EQ(vectors.size(), 2u) << c.name;
    if (!c.fuser) {
      // Unsplit, the mixed content is one entry whose parts are the text and the image in order.
      EXPECT_EQ(requests[1]["content"], (Json{{"parts", {kTextPart, kImagePart}}})) << c.name;
    }
  }
}

// The default 30-second timeout appears as 30000.0 milliseconds in http_options, beside the fake's
// base_url. Headers passed in model_kwargs http_options do not appear in the result. A null
// timeout stays null. An API key together with a credentials path is refused with the message
// below. A URL image is refused on this invoker.
TEST(GoogleEMInvoker, ClientParametersCarryTheTimeInMillisecondsAndTheCredentials) {
  GoogleEmbeddingFake fake;
  auto invoker = google(fake, {.model_kwargs = Json{{"http_options", {{"headers", {{"x", "y"}}}}}}});
  EXPECT_EQ(invoker->client_params(),
            (Json{{"http_options", {{"timeout", 30000.0}, {"base_url", fake.base_url()}}}, {"api_key", "g-key"}}));
  auto no_limit = google(fake, {.retry_config = Json{{"timeout", nullptr}}});
  EXPECT_TRUE(no_limit->client_params()["http_options"]["timeout"].is_null());
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [&] { google(fake, {.api_key = "k", .credentials_path = "/nowhere.json"}); }),
            "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
            "Google Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(url_attachment("https://93.184.216.34/a.png", "image/png")))),
               exceptions::RizurodezValueError);
}

// The service-account key is generated for the token fake, which holds its public key, so the
// token exchange can complete locally. Credentials switch the client to Vertex AI with the
// account's project and the location shown.
TEST(GoogleEMInvoker, VertexAIPredictsWithTheServiceAccountsToken) {
  GoogleEmbeddingFake fake;
  vorn_test::GoogleFake tokens;
  auto account = vorn_test::make_test_service_account(tokens.token_uri());
  tokens.set_public_key(account.public_key_pem);
  auto invoker = google(fake, {.credentials_info = account.info});
  EXPECT_EQ(invoker->client_params()["vertexai"], true);
  EXPECT_EQ(invoker->client_params()["project"], "test-project");
  EXPECT_EQ(invoker->client_params()["location"], "us-central1");
  // The predict body lists one instance per text, and task_type stays in snake_case there.
  auto vectors = vorn_test::run(invoker->invoke(texts({"a", "bb"}), Json{{"task_type", "RETRIEVAL_QUERY"}}));
  const auto request = fake.requests().back();
  EXPECT_EQ(request.path, "/v1/projects/test-project/locations/us-central1/publishers/google/models/"
                          "gemini-embedding-001:predict");
  ASSERT_TRUE(request.header("authorization"));
  // rfind with position 0 is a prefix test: the header must begin with "Bearer ".
  EXPECT_EQ(request.header("authorization")->rfind("Bearer ", 0), 0u);
  EXPECT_EQ(request.json(), Json::parse(R"({"instances": [{"content": "a", "task_type": "RETRIEVAL_QUERY"},
                                                          {"content": "bb", "task_type": "RETRIEVAL_QUERY"}]})"));
  EXPECT_EQ(vectors, (std::vector<Vector>{fake_embedding(0, "a"), fake_embedding(1, "bb")}));
}

// With one allowed retry, a single 429 costs exactly one extra request (2 in all) and the call
// still succeeds. With default options, the same 429 ends as ProviderRateLimitError.
TEST(GoogleEMInvoker, RetriesAnExhaustedQuota) {
  GoogleEmbeddingFake fake;
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::google, 429, "Quota", "0"));
  auto retried = google(fake, {.retry_config = vorn_test::fast_retries(1, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("a")))), fake_embedding(0, Json{{"parts", {kTextPart}}}));
  EXPECT_EQ(fake.requests().size(), 2u);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::google, 429, "Quota", "0"));
  EXPECT_THROW(vorn_test::run(google(fake, {})->invoke(EMContent(std::string("a")))), exceptions::ProviderRateLimitError);
}

}  // namespace
