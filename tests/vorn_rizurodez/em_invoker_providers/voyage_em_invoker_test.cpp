/*
 * Tests the Voyage embedding invoker against a fake server that speaks the Voyage interface. The
 * model name picks one of three modes: standard, context or multimodal. Each mode has its own
 * endpoint and body shape, and the tests pin those exactly. `voyage` sets a default key and always
 * writes the fake's address into model_kwargs' base_url. Other tests cover which vector context
 * mode keeps, the inputs each mode refuses before any request, how construction takes over client
 * arguments and checks input_type, and retry handling of 500 and 429 replies.
 */
#include "vorn_rizurodez/em_invoker/voyage_em_invoker.hpp"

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
using vorn_rizurodez::em_invoker::VoyageEMInvoker;
using vorn_rizurodez::em_invoker::voyage_schema::EmbedMode;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
namespace exceptions = vorn_rizurodez::exceptions;

// The fake's address stands in for the provider's: the client arguments carry it.
std::shared_ptr<VoyageEMInvoker> voyage(const EmbeddingFake& fake, VoyageEMInvoker::Options options) {
  // An absent api_key becomes "vo-key". base_url is always overwritten, even when model_kwargs
  // already has one.
  if (!options.api_key) options.api_key = "vo-key";
  Json kwargs = options.model_kwargs.value_or(Json::object());
  kwargs["base_url"] = fake.base_url();
  options.model_kwargs = kwargs;
  return VoyageEMInvoker::create(std::move(options));
}

TEST(VoyageEMInvoker, TheModelNameChoosesTheMode) {
  EmbeddingFake fake(EmbeddingInterface::voyage);
  // The mode depends on the name starting with "voyage-multimodal" or "voyage-context". The match
  // is case-sensitive and anchored at the start, so "Voyage-multimodal-3" and
  // "x-voyage-multimodal" fall back to STANDARD.
  const std::vector<std::pair<const char*, EmbedMode>> cases = {
      {"voyage-multimodal-3.5", EmbedMode::MULTIMODAL}, {"voyage-context-4", EmbedMode::CONTEXT},
      {"voyage-4-lite", EmbedMode::STANDARD},           {"Voyage-multimodal-3", EmbedMode::STANDARD},
      {"x-voyage-multimodal", EmbedMode::STANDARD},
  };
  for (const auto& [model, mode] : cases) EXPECT_EQ(voyage(fake, {.model_name = model})->embed_mode(), mode) << model;
}

TEST(VoyageEMInvoker, EachModeSendsItsRequestKeyByKey) {
  struct Case {
    const char* model;
    std::vector<EMContent> contents;
    std::optional<Json> hyperparameters;
    std::string path;
    Json expected_body;
  };
  std::vector<EMContent> caption_and_image;
  // Two tuple contents that together cover text, an inline image, an inline video and an image
  // given by URL.
  caption_and_image.emplace_back(std::vector<EMContentItem>{std::string("a cat"), attachment("image/png")});
  caption_and_image.emplace_back(std::vector<EMContentItem>{attachment("video/mp4", "vid"),
                                                            url_attachment("https://93.184.216.34/a.png", "image/png")});
  // When input_type is not given, "query" is sent after model, and hyperparameters follow. Context
  // mode puts each text in its own list under "inputs". Multimodal mode turns each tuple into a
  // typed "content" list, with inline data as data URLs.
  const std::vector<Case> cases = {
      {"voyage-3.5-lite", texts({"a", "bb"}), std::nullopt, "/v1/embeddings",
       {{"input", {"a", "bb"}}, {"model", "voyage-3.5-lite"}, {"input_type", "query"}}},
      {"voyage-3.5-lite", texts({"a"}), Json{{"input_type", "document"}, {"output_dimension", 256}}, "/v1/embeddings",
       {{"input", {"a"}}, {"model", "voyage-3.5-lite"}, {"input_type", "document"}, {"output_dimension", 256}}},
      {"voyage-context-4", texts({"a", "b"}), Json{{"enable_auto_chunking", false}}, "/v1/contextualizedembeddings",
       {{"inputs", {{"a"}, {"b"}}}, {"model", "voyage-context-4"}, {"input_type", "query"}, {"enable_auto_chunking", false}}},
      {"voyage-multimodal-3.5", caption_and_image, std::nullopt, "/v1/multimodalembeddings",
       {{"inputs", Json::parse(R"([
           {"content": [{"type": "text", "text": "a cat"}, {"type": "image_base64", "image_base64": "data:image/png;base64,YWJjZA=="}]},
           {"content": [{"type": "video_base64", "video_base64": "data:video/mp4;base64,dmlk"},
                        {"type": "image_url", "image_url": "https://93.184.216.34/a.png"}]}])")},
        {"model", "voyage-multimodal-3.5"}, {"input_type", "query"}}},
  };
  for (const auto& c : cases) {
    EmbeddingFake fake(EmbeddingInterface::voyage);
    auto invoker = voyage(fake, {.model_name = c.model});
    auto vectors = vorn_test::run(invoker->invoke(c.contents, c.hyperparameters));
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, c.path) << c.model;
    EXPECT_EQ(request.header("authorization"), "Bearer vo-key") << c.model;
    EXPECT_EQ(request.json(), c.expected_body) << c.model;
    // Only the count is checked here, one vector per content.
    EXPECT_EQ(vectors.size(), c.contents.size()) << c.model;
  }
}

TEST(VoyageEMInvoker, ContextModeTakesEachDocumentsFirstChunk) {
  EmbeddingFake fake(EmbeddingInterface::voyage);
  auto vectors = vorn_test::run(voyage(fake, {.model_name = "voyage-context-4"})->invoke(texts({"a", "bcd"})));
  // Context mode keeps each document's first chunk. "a" at index 0 gives {0, 1, 0.5} and "bcd" at
  // index 1 gives {1, 3, 0.5}.
  EXPECT_EQ(vectors, (std::vector<Vector>{{0, 1, 0.5f}, {1, 3, 0.5f}}));
}

TEST(VoyageEMInvoker, RefusesWhatTheModeCannotEmbedBeforeAnyRequest) {
  EmbeddingFake fake(EmbeddingInterface::voyage);
  // Standard and context modes refuse any attachment, and multimodal mode refuses audio.
  // enable_auto_chunking set to true is refused for a standard model, while context mode takes
  // false. The last check below proves none of these calls sent a request.
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
              vorn_test::run(voyage(fake, {.model_name = "voyage-3.5-lite"})->invoke(EMContent(attachment("image/png"))));
            }),
            "The 'voyage-3.5-lite' model does not support attachments. Pass text only or use a model that supports "
            "attachments.");
  EXPECT_THROW(vorn_test::run(voyage(fake, {.model_name = "voyage-context-4"})->invoke(EMContent(attachment("image/png")))),
               exceptions::RizurodezValueError);
  EXPECT_THROW(
      vorn_test::run(voyage(fake, {.model_name = "voyage-multimodal-3"})->invoke(EMContent(attachment("audio/wav")))),
      exceptions::RizurodezValueError);
  EXPECT_EQ(vorn_test::message_of<exceptions::ProviderInvalidArgsError>([&] {
              vorn_test::run(voyage(fake, {.model_name = "voyage-4"})->invoke(EMContent(std::string("a")),
                                                                                Json{{"enable_auto_chunking", true}}));
            }),
            "[VoyageEMInvoker] 'enable_auto_chunking' is not supported. Chunk the content before invocation and retry.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(VoyageEMInvoker, ConstructionOwnsTheClientArgumentsAndChecksKeyAndInputType) {
  EmbeddingFake fake(EmbeddingInterface::voyage);
  const Json model_kwargs = {{"timeout", 5}, {"max_retries", 3}, {"base_url", fake.base_url()}};
  auto invoker = VoyageEMInvoker::create({.model_name = "voyage-4", .api_key = "k", .model_kwargs = model_kwargs});
  // The timeout of 5 becomes 30.0 and max_retries of 3 becomes 0, while base_url is kept.
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"timeout", 30.0}, {"max_retries", 0}, {"base_url", fake.base_url()}}));
  // input_type is checked at construction and is case-sensitive, so "QUERY" throws.
  EXPECT_ANY_THROW(voyage(fake, {.model_name = "voyage-4", .input_type = std::string("QUERY")}));
  // An explicit nullopt leaves input_type out of the body, while an unset field gives "query".
  auto no_type = voyage(fake, {.model_name = "voyage-4", .input_type = std::nullopt});
  vorn_test::run(no_type->invoke(EMContent(std::string("a"))));
  EXPECT_FALSE(fake.requests().back().json().contains("input_type"));

  // An empty VOYAGE_API_KEY counts as missing, just like an unset one.
  vorn_test::ScopedEnv none("VOYAGE_API_KEY", "");
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [] { VoyageEMInvoker::create({.model_name = "voyage-4"}); }),
            "The API key is missing. Provide `api_key` or set the 'VOYAGE_API_KEY' environment variable and retry.");
}

TEST(VoyageEMInvoker, RetriesAServerError) {
  EmbeddingFake fake(EmbeddingInterface::voyage);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::voyage, 500, "Oops"));
  // The 500 is retried, and the second attempt gets the fake's default reply.
  auto retried = voyage(fake, {.model_name = "voyage-4", .retry_config = vorn_test::fast_retries(1, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("ab")))), fake_embedding(0, "ab"));
  // Without a retry config this 429 surfaces as ProviderRateLimitError.
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::voyage, 429, "Slow down", "0"));
  EXPECT_THROW(vorn_test::run(voyage(fake, {.model_name = "voyage-4"})->invoke(EMContent(std::string("ab")))),
               exceptions::ProviderRateLimitError);
}

}  // namespace
