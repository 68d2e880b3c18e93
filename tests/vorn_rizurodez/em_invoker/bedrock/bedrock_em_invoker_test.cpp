// The Bedrock embedding invoker against a loopback Bedrock that checks every signature:
// the family of a model name, the request bodies of Cohere, Titan and Marengo, replies
// without vectors, and the inference-profile lookup.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bedrock_embedding_fake.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace {

using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::BedrockEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::bedrock::ModelType;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::AttachmentPtr;
using vorn_rizurodez::schema::URLAttachment;
using vorn_rizurodez::schema::Vector;
using vorn_test::FakeReply;
using vorn_test::bedrock::BedrockEmbeddingFake;
using Json = nlohmann::ordered_json;
namespace exceptions = vorn_rizurodez::exceptions;

// Each name maps to a single family in the prefix test below. kMarengo keeps the "us." prefix that
// the family check requires. kProfile is an application inference profile ARN, whose family is
// known only after a lookup.
constexpr const char* kCohere = "cohere.embed-english-v3";
constexpr const char* kTitan = "amazon.titan-embed-text-v2:0";
constexpr const char* kMarengo = "us.twelvelabs.marengo-embed-2-7-v1:0";
constexpr const char* kProfile = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/a1b2c3";

// Gives an image attachment for the cases where a model must refuse non-text content, and for
// Marengo's image request body.
AttachmentPtr image() {
  return std::make_shared<Attachment>(Attachment::Options{.data = "PNG", .filename = "a.png", .mime_type = "image/png"});
}

// Wraps each string as text content so that the call receives a list. A list takes the document
// path even when it holds one item.
std::vector<EMContent> texts(std::vector<std::string> values) {
  std::vector<EMContent> out;
  for (auto& value : values) out.emplace_back(std::move(value));
  return out;
}

// Every invoker built here points both its runtime and control-plane clients at the loopback fake.
// TearDown then requires that no request in the whole test failed signature checking.
class BedrockEMInvokerTest : public ::testing::Test {
 protected:
  // The endpoint is only filled into model_kwargs when the caller gave none, so a test passing its
  // own model_kwargs must include endpoint_url itself. control_plane_kwargs is always overwritten.
  // The credentials are the fake's own pair, so its signature checks can pass.
  std::shared_ptr<BedrockEMInvoker> make(std::string model_name, BedrockEMInvoker::Options options = {}) {
    options.model_name = std::move(model_name);
    options.access_key_id = std::string(vorn_test::bedrock::kAccessKeyId);
    options.secret_access_key = std::string(vorn_test::bedrock::kSecretAccessKey);
    if (!options.model_kwargs) options.model_kwargs = Json{{"endpoint_url", fake.endpoint_url()}};
    options.control_plane_kwargs = Json{{"endpoint_url", fake.endpoint_url()}};
    return BaseEMInvoker::create<BedrockEMInvoker>(std::move(options));
  }

  // Parses each invoke body as JSON, in sending order, so comparisons ignore spacing. Tests that
  // care about the exact text read request.body instead.
  std::vector<Json> sent_bodies() const {
    std::vector<Json> bodies;
    for (const auto& request : fake.invoke_requests()) bodies.push_back(request.json());
    return bodies;
  }

  // Runs after every test body, including failed ones. The streamed last failure explains which
  // request's signature was rejected.
  void TearDown() override { EXPECT_EQ(fake.signature_failures(), 0u) << fake.last_signature_failure(); }

  BedrockEmbeddingFake fake;
};

// The family comes from an exact, case-sensitive prefix of the name. Names without a family are
// refused in the constructor with RizurodezValueError and the supported-model message.
TEST_F(BedrockEMInvokerTest, TheFamilyFollowsTheModelNamePrefix) {
  const std::vector<std::pair<std::string, std::optional<ModelType>>> cases = {
      {"cohere.embed-english-v3", ModelType::COHERE},
      {"cohere.embed-multilingual-v3", ModelType::COHERE},
      {"amazon.titan-embed-text-v2:0", ModelType::TITAN},
      {"us.twelvelabs.marengo-embed-2-7-v1:0", ModelType::MARENGO},
      {"twelvelabs.marengo-embed-2-7-v1:0", std::nullopt},  // without "us."
      {"Cohere.embed-english-v3", std::nullopt},            // prefixes are case-sensitive
      {"arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3", std::nullopt},  // no profile ARN
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    // For a known family, construction must succeed and report the family with no lookup.
    if (type) {
      EXPECT_EQ(make(name)->model_type(), type);
      continue;
    }
    // Reaching ADD_FAILURE means the constructor accepted a name that has no family.
    try {
      make(name);
      ADD_FAILURE() << "constructed";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Unsupported model name: " + name +
                                                     ". Use a supported embedding model and retry."));
    }
  }
  // Neither the accepted nor the refused names caused any traffic, so resolving a family from a
  // plain name is local.
  EXPECT_TRUE(fake.requests().empty());
}

// Cohere sends all texts of one call in one request. input_type follows the shape of the call: one
// content gives "search_query" and a list gives "search_document", both overriding the default
// "classification". Other defaults such as truncate pass through.
TEST_F(BedrockEMInvokerTest, CohereSendsEveryTextInOneSignedRequestWithTheInputTypeOfTheCall) {
  fake.on_invoke_model(kCohere, BedrockEmbeddingFake::cohere_answer);
  auto invoker = make(kCohere, {.default_hyperparameters = Json{{"input_type", "classification"}, {"truncate", "END"}}});

  // One content returns one Vector; the list calls on the next lines return one Vector per text.
  const Vector query = vorn_test::run(invoker->invoke(EMContent(std::string("héllo"))));
  const auto documents = vorn_test::run(invoker->invoke(texts({"a", "bb", "ccc"})));
  vorn_test::run(invoker->invoke(texts({"only"})));

  // The expected vectors follow the fake's Cohere answer, which pairs each text's position with
  // its length.
  EXPECT_EQ(query, (Vector{0, 5}));
  EXPECT_EQ(documents, (std::vector<Vector>{{0, 1}, {1, 2}, {2, 3}}));
  const auto requests = fake.invoke_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/model/cohere.embed-english-v3/invoke");
  EXPECT_EQ(requests[0].body, R"({"texts": ["h\u00e9llo"], "input_type": "search_query", "truncate": "END"})");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[1].json()["input_type"], "search_document");
  EXPECT_EQ(requests[1].json()["texts"], Json::array({"a", "bb", "ccc"}));
  EXPECT_EQ(requests[2].json()["input_type"], "search_document");  // a list of one is still a list
}

// Titan takes one text per request, so three texts make three requests, and the vectors come back
// in text order.
TEST_F(BedrockEMInvokerTest, TitanSendsOneRequestPerTextInOrder) {
  fake.on_invoke_model(kTitan, BedrockEmbeddingFake::titan_answer);
  auto invoker = make(kTitan, {.default_hyperparameters = Json{{"dimensions", 256}}});

  const auto vectors = vorn_test::run(invoker->invoke(texts({"a", "bb", "ccc"})));

  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 0}, {2, 0}, {3, 0}}));
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(fake.invoke_requests()[0].body, R"({"inputText": "a", "dimensions": 256})");
  EXPECT_EQ(bodies[2]["inputText"], "ccc");

  // A hyperparameter of the text's own key replaces it.
  vorn_test::run(invoker->invoke(EMContent(std::string("mine")), Json{{"inputText", "theirs"}}));
  // Call-time hyperparameters replace the defaults as a whole, so "dimensions" is gone. A
  // hyperparameter named inputText also overrides the text itself.
  EXPECT_EQ(sent_bodies().back(), (Json{{"inputText", "theirs"}}));
}

// Marengo sends each content in its own request. inputType is set from the content's kind, text or
// image, and overrides the default "video". Other defaults such as textTruncate are kept and
// placed after the content keys.
TEST_F(BedrockEMInvokerTest, MarengoSendsTextsAndImagesOneByOneWithoutACallersInputType) {
  fake.on_invoke_model(kMarengo, BedrockEmbeddingFake::marengo_answer);
  auto invoker = make(kMarengo, {.default_hyperparameters = Json{{"inputType", "video"}, {"textTruncate", "end"}}});

  const auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{std::string("a cat"), image()}));

  EXPECT_EQ(vectors, (std::vector<Vector>{{5, 0}, {0, 4}}));
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (Json{{"inputType", "text"}, {"inputText", "a cat"}, {"textTruncate", "end"}}));
  // The image goes as base64 under mediaSource, with the same key order as text bodies.
  EXPECT_EQ(bodies[1], (Json{{"inputType", "image"}, {"mediaSource", {{"base64String", "UE5H"}}}, {"textTruncate", "end"}}));
}

// Unsupported contents are refused before any request: Titan and Cohere refuse every attachment,
// and Marengo refuses URL attachments.
TEST_F(BedrockEMInvokerTest, ContentsTheModelCannotTakeFailBeforeAnyRequest) {
  struct Case {
    const char* model;
    AttachmentPtr attachment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kTitan, image(),
       "The 'amazon.titan-embed-text-v2:0' model does not support attachments. Pass text only or use a model that "
       "supports attachments."},
      {kCohere, image(), "The 'cohere.embed-english-v3' model does not support attachments."},
      {kMarengo,
       std::make_shared<URLAttachment>(URLAttachment::Options{.url = "https://example.com/a.png", .mime_type = "image/png"}),
       "URL attachments are not supported. Use a supported content type and retry."},
  };
  // Each case builds a fresh invoker and passes a valid text before the bad attachment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    try {
      vorn_test::run(make(c.model)->invoke(std::vector<EMContent>{std::string("x"), c.attachment}));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
    }
  }
  // Not even the valid leading "x" was sent, so the whole list is checked before the first
  // request.
  EXPECT_TRUE(fake.requests().empty());
}

// A missing key, a null, a non-numeric element, an empty data list, an empty object, or an entry
// without a vector all become ProviderInternalError with the same message.
TEST_F(BedrockEMInvokerTest, AnAnswerWithoutItsVectorIsProviderInternalError) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {kTitan, Json{{"inputTextTokenCount", 1}}},
      {kTitan, Json{{"embedding", nullptr}}},
      {kCohere, Json{{"id", "x"}}},
      {kCohere, Json{{"embeddings", Json::array({Json::array({1, "a"})})}}},
      {kMarengo, Json{{"data", Json::array()}}},
      {kMarengo, Json::object()},
      {kMarengo, Json{{"data", Json::array({Json::object()})}}},
  };
  for (const auto& [model, answer] : cases) {
    SCOPED_TRACE(std::string(model) + " " + answer.dump());
    // The handler is replaced for each case. The answer is captured by copy, so the handler owns
    // it after the loop moves on.
    fake.on_invoke_model(model, [answer = answer](const Json&) { return FakeReply::json(answer); });
    try {
      vorn_test::run(make(model)->invoke(EMContent(std::string("x"))));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInternalError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Failed to get the embedding vector from the provider response."));
    }
  }
}

// When embedding_types is passed, Cohere nests the rows under embeddings.float. The invoker reads
// its single vector from there.
TEST_F(BedrockEMInvokerTest, CohereTypedEmbeddingsAreRead) {
  fake.on_invoke_model(kCohere, [](const Json&) {
    return FakeReply::json(Json{{"embeddings", {{"float", Json::array({Json::array({0.5, 1.5})})}}},
                                {"response_type", "embeddings_by_type"}});
  });
  EXPECT_EQ(vorn_test::run(make(kCohere)->invoke(EMContent(std::string("x")), Json{{"embedding_types", {"float"}}})),
            (Vector{0.5, 1.5}));
}

// A 400 ValidationException from the service surfaces as ProviderInvalidArgsError. The test checks
// the name reported by class_name rather than the C++ type.
TEST_F(BedrockEMInvokerTest, AServiceErrorIsTranslatedForBedrock) {
  fake.on_invoke_model(kTitan, [](const Json&) {
    return vorn_test::bedrock::BedrockFake::error_reply(400, "ValidationException", "Malformed input request");
  });
  try {
    vorn_test::run(make(kTitan)->invoke(EMContent(std::string("x"))));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderInvalidArgsError");
  }
}

// The constructor does no lookup and leaves model_type empty. The first invoke fetches the profile
// and takes the family from its foundation-model ARN, Titan here, and later calls reuse it. The
// profile ARN stays the model id of each invoke, since the fake answers under kProfile.
TEST_F(BedrockEMInvokerTest, AnInferenceProfileIsLookedUpOnTheFirstCallAndItsArnStaysTheModelId) {
  fake.on_inference_profile(kProfile, std::string("arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-embed-text-v2:0"));
  fake.on_invoke_model(kProfile, BedrockEmbeddingFake::titan_answer);

  auto invoker = make(kProfile);
  EXPECT_TRUE(fake.requests().empty());  // construction sends nothing
  EXPECT_EQ(invoker->model_type(), std::nullopt);

  // Titan is per text: two texts here plus one in the next call make the three invoke requests.
  EXPECT_EQ(vorn_test::run(invoker->invoke(texts({"ab", "c"}))), (std::vector<Vector>{{2, 0}, {1, 0}}));
  vorn_test::run(invoker->invoke(EMContent(std::string("d"))));

  EXPECT_EQ(invoker->model_type(), ModelType::TITAN);
  EXPECT_EQ(fake.profile_requests().size(), 1u);  // kept after the first answer
  EXPECT_EQ(fake.invoke_requests().size(), 3u);
  // The body holds only inputText, so nothing marking the call as a list leaks into the request.
  EXPECT_EQ(sent_bodies()[0], (Json{{"inputText", "ab"}}));  // no trace of the pending list flag
}

// Three calls are started together before any lookup finishes, and they wait on a single profile
// request instead of each sending one.
TEST_F(BedrockEMInvokerTest, CallsStartingTogetherShareOneProfileLookup) {
  fake.on_inference_profile(kProfile, std::string("arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-embed-text-v2:0"));
  fake.on_invoke_model(kProfile, BedrockEmbeddingFake::titan_answer);
  auto invoker = make(kProfile);
  // The coroutine holds the invoker by shared_ptr, so it outlives every gathered call.
  const auto results = vorn_test::run([](std::shared_ptr<BedrockEMInvoker> shared) -> boost::asio::awaitable<std::vector<Vector>> {
    std::vector<boost::asio::awaitable<Vector>> calls;
    for (const char* text : {"a", "bb", "ccc"}) calls.push_back(shared->invoke(EMContent(std::string(text))));
    co_return co_await vorn_core::parallel_gather(std::move(calls));
  }(invoker));
  EXPECT_EQ(results, (std::vector<Vector>{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(fake.profile_requests().size(), 1u);
}

// A family learned from the profile still drives Cohere's input_type: "search_query" for one
// content, "search_document" for a list.
TEST_F(BedrockEMInvokerTest, ACohereProfileStillGetsTheInputTypeOfTheCall) {
  fake.on_inference_profile(kProfile, std::string("arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3"));
  fake.on_invoke_model(kProfile, BedrockEmbeddingFake::cohere_answer);
  auto invoker = make(kProfile);
  vorn_test::run(invoker->invoke(EMContent(std::string("q"))));
  vorn_test::run(invoker->invoke(texts({"d"})));
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (Json{{"texts", {"q"}}, {"input_type", "search_query"}}));
  EXPECT_EQ(bodies[1]["input_type"], "search_document");
}

// A profile with no model, a model ARN without a slash, or an empty ARN all fail with
// RizurodezValueError. The failure is not kept, so each call looks the profile up again, and no
// invoke is ever sent.
TEST_F(BedrockEMInvokerTest, AProfileWithoutAUsableModelFailsAndTheNextCallLooksAgain) {
  const std::vector<std::optional<std::string>> first_models = {std::nullopt, std::string("no-slash-arn"), std::string("")};
  for (const auto& model_arn : first_models) {
    SCOPED_TRACE(model_arn.value_or("<no models>"));
    fake.on_inference_profile(kProfile, model_arn);
    auto invoker = make(kProfile);
    // The fake's counts add up across loop cases, so the count is taken per case.
    const auto before = fake.profile_requests().size();
    for (int call = 0; call < 2; ++call) {
      try {
        vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
        ADD_FAILURE() << "no error";
      } catch (const exceptions::RizurodezValueError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Rizurodez profile has no associated models. Use an inference "
                                                       "profile that has models and retry."));
      }
    }
    EXPECT_EQ(fake.profile_requests().size(), before + 2);
  }
  EXPECT_TRUE(fake.invoke_requests().empty());
}

// The invoker's region_name wins over one in model_kwargs, and service_name is forced to
// bedrock-runtime. An unsupported client option such as verify is refused at construction.
TEST_F(BedrockEMInvokerTest, ClientOptionsAreCheckedAtConstructionAndRegionAndServiceAreTheInvokers) {
  // Because model_kwargs is given here, make adds no endpoint, so this mapping carries
  // endpoint_url itself.
  auto invoker = make(kTitan, {.region_name = "eu-west-1",
                               .model_kwargs = Json{{"endpoint_url", fake.endpoint_url()},
                                                    {"region_name", "us-west-2"},
                                                    {"service_name", "bedrock"}}});
  EXPECT_EQ(invoker->client_kwargs()["region_name"], "eu-west-1");
  EXPECT_EQ(invoker->client_kwargs()["service_name"], "bedrock-runtime");
  EXPECT_THROW(make(kTitan, {.model_kwargs = Json{{"verify", false}}}), exceptions::RizurodezValueError);
}

}  // namespace
