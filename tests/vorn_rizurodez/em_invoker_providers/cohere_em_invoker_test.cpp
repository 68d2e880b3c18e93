/*
 * Tests the Cohere embedding invoker against an in-process fake of its embed endpoint. Each test
 * builds the invoker through the cohere helper, which points it at the fake, then checks the
 * recorded request bodies and compares the returned vectors with fake_embedding values. Those
 * values depend on both the position and the input, so a vector returned out of order fails the
 * check. Text-only calls send a "texts" list. Calls containing images send an "inputs" list
 * instead. Refused inputs must fail before any request is recorded.
 */
#include "vorn_rizurodez/em_invoker/cohere_em_invoker.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/em_invoker_providers/provider_fixture.hpp"
#include "support/embedding_fakes.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using namespace em_provider_test;
using vorn_rizurodez::em_invoker::CohereEMInvoker;
using vorn_rizurodez::em_invoker::cohere_schema::CohereInputType;
using vorn_rizurodez::schema::Vector;
using vorn_test::EmbeddingFake;
using vorn_test::EmbeddingInterface;
using vorn_test::fake_embedding;
namespace exceptions = vorn_rizurodez::exceptions;

// Model name and API key are filled in only when the test leaves them unset, but base_url is
// always overwritten with the fake's, so every invoker built here talks only to the fake.
std::shared_ptr<CohereEMInvoker> cohere(const EmbeddingFake& fake, CohereEMInvoker::Options options) {
  if (options.model_name.empty()) options.model_name = "embed-english-v4.0";
  if (!options.api_key) options.api_key = "co-key";
  options.base_url = fake.base_url();
  return CohereEMInvoker::create(std::move(options));
}

// The invoker's own input type wins over an "input_type" hyperparameter given to the call, while
// other hyperparameters such as "truncate" are carried into the body. A text-only call still sends
// an empty "images" array and asks for float embeddings.
TEST(CohereEMInvoker, TextCallsSendTextsWithTheInvokersInputType) {
  struct Case {
    const char* name;
    // Accepts either the enum or a plain string, as the two cases show.
    CohereEMInvoker::InputType input_type;
    std::optional<Json> hyperparameters;
    Json expected_body;
  };
  const std::vector<Case> cases = {
      {"default input type", CohereInputType::SEARCH_DOCUMENT, std::nullopt,
       {{"texts", {"a", "bb"}}, {"images", Json::array()}, {"model", "embed-english-v4.0"},
        {"input_type", "search_document"}, {"embedding_types", {"float"}}}},
      {"a text input type; a call's input type is replaced", std::string("search_query"),
       Json{{"input_type", "clustering"}, {"truncate", "END"}},
       {{"texts", {"a", "bb"}}, {"images", Json::array()}, {"model", "embed-english-v4.0"},
        {"input_type", "search_query"}, {"truncate", "END"}, {"embedding_types", {"float"}}}},
  };
  for (const auto& c : cases) {
    EmbeddingFake fake(EmbeddingInterface::cohere);
    auto invoker = cohere(fake, {.input_type = c.input_type});
    auto vectors = vorn_test::run(invoker->invoke(texts({"a", "bb"}), c.hyperparameters));
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, "/v2/embed") << c.name;
    EXPECT_EQ(request.header("authorization"), "Bearer co-key") << c.name;
    EXPECT_EQ(request.json(), c.expected_body) << c.name;
    EXPECT_EQ(vectors, (std::vector<Vector>{fake_embedding(0, "a"), fake_embedding(1, "bb")})) << c.name;
  }
}

// A single image in the batch switches the whole request to the "inputs" form, one content entry
// per item with no "texts" key. An inline image becomes a base64 data URL and a URL image keeps
// its URL.
TEST(CohereEMInvoker, MixedTextsAndImagesComeBackInInputOrder) {
  EmbeddingFake fake(EmbeddingInterface::cohere);
  auto invoker = cohere(fake, {});
  std::vector<EMContent> contents{std::string("A"), attachment("image/png"),
                                  url_attachment("https://93.184.216.34/cat.png", "image/png"), std::string("CC")};
  auto vectors = vorn_test::run(invoker->invoke(contents));
  const Json inputs = fake.requests().back().json()["inputs"];
  EXPECT_EQ(inputs, Json::parse(R"([
      {"content": [{"type": "text", "text": "A"}]},
      {"content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,YWJjZA=="}}]},
      {"content": [{"type": "image_url", "image_url": {"url": "https://93.184.216.34/cat.png"}}]},
      {"content": [{"type": "text", "text": "CC"}]}])"));
  EXPECT_FALSE(fake.requests().back().json().contains("texts"));
  ASSERT_EQ(vectors.size(), 4u);
  // Each vector is compared with the fake's value for that same index and input, which pins the
  // output to the input order.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(vectors[i], fake_embedding(i, inputs[i])) << i;
}

// The multimodal check matches the model name exactly, so a different version, a different letter
// case or an added suffix all count as text-only. The error names the model as it was given.
TEST(CohereEMInvoker, ImagesNeedAMultimodalModelAndNoRequestGoesOut) {
  EmbeddingFake fake(EmbeddingInterface::cohere);
  for (const char* model : {"embed-english-v2.0", "embed-english-V4.0", "embed-english-v4.0-x"}) {
    auto invoker = cohere(fake, {.model_name = model});
    EXPECT_FALSE(invoker->is_multimodal()) << model;
    for (const auto& image : {attachment("image/png"), url_attachment("https://93.184.216.34/cat.png", "image/png")}) {
      EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                    [&] { vorn_test::run(invoker->invoke(EMContent(image))); }),
                "The '" + std::string(model) +
                    "' model does not support attachments. Pass text only or use a model that supports attachments.");
    }
  }
  // Even on the default model, an audio attachment is refused.
  EXPECT_THROW(vorn_test::run(cohere(fake, {})->invoke(EMContent(attachment("audio/wav")))),
               exceptions::RizurodezValueError);
  // Checked after every refusal above, so none of them reached the network.
  EXPECT_TRUE(fake.requests().empty());
}

// An upper-case input type is rejected when the invoker is built. In the client arguments, the
// retry config's timeout (12.0) replaces the model_kwargs timeout (5) and the fake's base_url
// replaces the given one. An "api_key" inside model_kwargs is a TypeError rather than being
// overridden.
TEST(CohereEMInvoker, ConstructionChecksTheInputTypeAndOwnsTheClientArguments) {
  EmbeddingFake fake(EmbeddingInterface::cohere);
  EXPECT_ANY_THROW(cohere(fake, {.input_type = std::string("SEARCH_QUERY")}));
  const Json model_kwargs = {{"timeout", 5}, {"base_url", "http://elsewhere"}};
  auto invoker = cohere(fake, {.model_kwargs = model_kwargs, .retry_config = Json{{"timeout", 12.0}}});
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"timeout", 12.0}, {"base_url", fake.base_url()}}));
  EXPECT_THROW(cohere(fake, {.model_kwargs = Json{{"api_key", "x"}}}), exceptions::RizurodezTypeError);
}

// The deprecation warning appears only when neither a "truncate" hyperparameter nor a truncation
// config is chosen. A fresh LogCapture per case keeps one case's warning from leaking into the
// next.
TEST(CohereEMInvoker, WarnsOfAutomaticTruncationUnlessTruncationIsChosen) {
  EmbeddingFake fake(EmbeddingInterface::cohere);
  struct Case {
    const char* name;
    std::optional<std::variant<vorn_rizurodez::schema::TruncationConfig, Json>> truncation_config;
    std::optional<Json> hyperparameters;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", std::nullopt, std::nullopt, true},
      {"truncate hyperparameter", std::nullopt, Json{{"truncate", "NONE"}}, false},
      {"truncation config", Json{{"max_length", 10}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    vorn_test::LogCapture logs;
    auto invoker = cohere(fake, {.truncation_config = c.truncation_config});
    vorn_test::run(invoker->invoke(EMContent(std::string("a")), c.hyperparameters));
    EXPECT_EQ(logs.contains(vorn_core::LogLevel::WARNING, "Auto truncation (END) is deprecated"), c.warns) << c.name;
  }
}

// The first pushed 429 is absorbed by a one-retry config and the call then returns the normal
// vector. With default options, the same pushed 429 surfaces as ProviderRateLimitError.
TEST(CohereEMInvoker, RetriesARateLimit) {
  EmbeddingFake fake(EmbeddingInterface::cohere);
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::cohere, 429, "Too many", "0"));
  auto retried = cohere(fake, {.retry_config = vorn_test::fast_retries(1, 5.0)});
  EXPECT_EQ(vorn_test::run(retried->invoke(EMContent(std::string("a")))), fake_embedding(0, "a"));
  fake.push(vorn_test::embedding_error_reply(EmbeddingInterface::cohere, 429, "Too many", "0"));
  EXPECT_THROW(vorn_test::run(cohere(fake, {})->invoke(EMContent(std::string("a")))), exceptions::ProviderRateLimitError);
}

}  // namespace
