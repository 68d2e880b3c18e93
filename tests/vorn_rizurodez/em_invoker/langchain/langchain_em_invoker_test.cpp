// The LangChain embedding invoker: choosing or loading its embeddings object (with the
// invoker's timeout and no retries pinned on a copy of the caller's keyword arguments), its
// model id, one backend call per invocation, and the built-in embeddings against a loopback
// Embeddings endpoint.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/langchain/builtin_models.hpp"
#include "support/error_message.hpp"
#include "vorn_core/utils.hpp"
#include "support/fake_server.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_langchain.hpp"
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::em_invoker {
namespace {

using Json = nlohmann::ordered_json;
using vorn_test::ScopedModelClass;
using vorn_test::ScriptedEmbeddings;

// Every incomplete option set in the first test must produce this exact text. A change to the
// invoker's wording therefore fails all five cases together.
constexpr const char* kPresenceMessage =
    "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.";

// Registers a scripted embeddings class and keeps the objects it builds.
struct LoadedEmbeddings {
  // Holds every embeddings object the registered factory has built, in build order. Tests count
  // the loads with it (zero when a ready object wins) and read the keyword arguments each object
  // received.
  std::vector<std::shared_ptr<ScriptedEmbeddings>> built;
  // The factory lambda captures this, so each object built under the registered class path is
  // appended to this instance's built list and then returned to the invoker as its model.
  ScopedModelClass registered{"scripted_pkg.ScriptedEmbeddings", [this](const Json& kwargs) {
                                auto made = std::make_shared<ScriptedEmbeddings>(kwargs);
                                built.push_back(made);
                                return made;
                              }};
};

TEST(LangChainEMInvokerConstruction, WithoutAModelOrAClassPathAndNameItIsRefusedFirst) {
  // Each set lacks both a ready model and a non-empty class path paired with a non-empty name. The
  // last two cases show that an empty string counts as absent.
  const std::vector<LangChainEMInvoker::Options> cases = {
      {},
      {.model_class_path = "scripted_pkg.ScriptedEmbeddings"},
      {.model_name = "embed-1"},
      {.model_class_path = "", .model_name = "embed-1"},
      {.model_class_path = "scripted_pkg.ScriptedEmbeddings", .model_name = ""},
  };
  // message_of runs the action, catches RizurodezValueError and returns its text. This presence
  // check must fire before any attempt to load a class.
  for (const auto& options : cases) {
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { LangChainEMInvoker::create(options); }),
              kPresenceMessage);
  }
}

TEST(LangChainEMInvokerConstruction, AClassPathGetsTheInvokersTimeoutAndNoRetriesOnACopy) {
  LoadedEmbeddings loaded;
  // The caller's arguments set their own timeout of 5 and three retries. The invoker replaces both
  // on what the class receives, and it adds model from model_name.
  const Json caller_kwargs = {{"api_key", "k-1"}, {"timeout", 5}, {"max_retries", 3}};
  Json given = caller_kwargs;
  auto invoker = LangChainEMInvoker::create(
      {.model_class_path = "scripted_pkg.ScriptedEmbeddings", .model_name = "embed-1", .model_kwargs = given});
  // One create call builds exactly one object through the factory.
  ASSERT_EQ(loaded.built.size(), 1u);
  EXPECT_EQ(loaded.built[0]->model_dump(),
            (Json{{"model", "embed-1"}, {"api_key", "k-1"}, {"timeout", 30.0}, {"max_retries", 0}}));
  // The caller's JSON is unchanged, so the timeout and retry overrides went onto a copy and not
  // into the caller's object.
  EXPECT_EQ(given, caller_kwargs);
  // The comparison is by shared_ptr identity: the invoker keeps the very object the factory
  // returned.
  EXPECT_EQ(invoker->model(), loaded.built[0]);

  // A retry_config timeout of 10 replaces the default 30 and arrives as the number 10.0. built[1]
  // is this second object, because the first is still held in the list.
  LangChainEMInvoker::create({.model_class_path = "scripted_pkg.ScriptedEmbeddings",
                              .model_name = "embed-1",
                              .retry_config = Json{{"timeout", 10}}});
  EXPECT_EQ(loaded.built[1]->model_dump()["timeout"], 10.0);
}

TEST(LangChainEMInvokerConstruction, AReadyObjectWinsAndKeepsItsOwnSettings) {
  LoadedEmbeddings loaded;
  // The ready object names itself "mine" and carries its own timeout of 99.
  auto ready = std::make_shared<ScriptedEmbeddings>(Json{{"model_name", "mine"}, {"timeout", 99}});
  // The class path, name and kwargs given beside a ready model are all ignored.
  auto invoker = LangChainEMInvoker::create({.model = ready,
                                             .model_class_path = "scripted_pkg.ScriptedEmbeddings",
                                             .model_name = "other",
                                             .model_kwargs = Json{{"x", 1}}});
  // The factory never runs when a ready model is supplied.
  EXPECT_TRUE(loaded.built.empty());
  EXPECT_EQ(invoker->model(), ready);
  // The ready object's settings are not rewritten: no pinned timeout and no max_retries appear.
  EXPECT_EQ(ready->model_dump(), (Json{{"model_name", "mine"}, {"timeout", 99}}));
  // The name part of the id comes from the object's own model_name "mine", not from the option's
  // "other". The id is "langchain/", then the class path, ":", and the name.
  EXPECT_EQ(invoker->model_id(), "langchain/scripted_pkg.ScriptedEmbeddings:mine");
  EXPECT_EQ(invoker->model_provider(), "langchain");
  EXPECT_EQ(invoker->model_name(), "mine");
}

TEST(LangChainEMInvokerConstruction, TheModelIdOfTheBuiltInEmbeddings) {
  // The built-in class loads by its class path with no scripted registration, and an api_key is
  // enough for construction to succeed here.
  auto invoker = LangChainEMInvoker::create({.model_class_path = "langchain_openai.OpenAIEmbeddings",
                                             .model_name = "text-embedding-3-small",
                                             .model_kwargs = Json{{"api_key", "sk-test"}}});
  EXPECT_EQ(invoker->model_id(), "langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small");
}

TEST(LangChainEMInvokerConstruction, LoadingFailuresAreTyped) {
  // A path without a dot cannot be split into a module and a class, so it is a value error. An
  // unknown module is an ImportError instead.
  EXPECT_THROW(LangChainEMInvoker::create({.model_class_path = "NoDots", .model_name = "m"}),
               exceptions::RizurodezValueError);
  EXPECT_THROW(LangChainEMInvoker::create({.model_class_path = "unknown_pkg.Embeddings", .model_name = "m"}),
               vorn_core::ImportError);
  // A chat class where embeddings are needed.
  EXPECT_THROW(LangChainEMInvoker::create({.model_class_path = "langchain_openai.ChatOpenAI",
                                           .model_name = "m",
                                           .model_kwargs = Json{{"api_key", "k"}}}),
               exceptions::RizurodezTypeError);
  // Neither an empty model nor a null model_id yields a name, so creation fails even though a
  // ready object was given.
  auto nameless = std::make_shared<ScriptedEmbeddings>(Json{{"model", ""}, {"model_id", nullptr}});
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [&] { LangChainEMInvoker::create({.model = nameless}); }),
            "The model name is not found in the model data. Use a model name that exists and retry.");
}

TEST(LangChainEMInvokerConstruction, AClientConfigIsIgnoredWithOneWarning) {
  vorn_test::LogCapture logs;
  auto ready = std::make_shared<ScriptedEmbeddings>();
  // An empty client_config object is enough to trigger the warning.
  LangChainEMInvoker::create({.model = ready, .client_config = schema::ClientConfigArg(Json::object())});
  // Exactly one warning is logged per create that passes a client_config.
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING).size(), 1u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "client_config is not supported by 'LangChainEMInvoker'. Ignoring client_config."));
  // After clearing, a create without client_config logs no warning. This shows the warning depends
  // on the option and not on construction itself.
  logs.clear();
  LangChainEMInvoker::create({.model = ready});
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());
}

TEST(LangChainEMInvokerCalls, AllTextsGoInOneCallWithTheHyperparametersAsKeywords) {
  auto embeddings = std::make_shared<ScriptedEmbeddings>();
  // These three scripted vectors are returned as they are, in order, for the three texts.
  embeddings->reply = std::vector<Vector>{{3, 0}, {2, 0}, {1, 0}};
  auto invoker = LangChainEMInvoker::create({.model = embeddings, .default_hyperparameters = Json{{"dimensions", 8}}});

  // All three texts reach the backend in a single call, and the reply's order is kept.
  auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{"a", "bb", "ccc"}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{3, 0}, {2, 0}, {1, 0}}));
  ASSERT_EQ(embeddings->calls.size(), 1u);
  EXPECT_EQ(embeddings->calls[0].texts, (std::vector<std::string>{"a", "bb", "ccc"}));
  // With no per-call hyperparameters, the defaults become the call's keyword arguments.
  EXPECT_EQ(embeddings->calls[0].kwargs, (Json{{"dimensions", 8}}));

  embeddings->reply.reset();
  // An explicit empty object replaces the defaults rather than merging with them, so the call gets
  // no keywords at all.
  vorn_test::run(invoker->invoke(std::string("x"), Json::object()));
  EXPECT_EQ(embeddings->calls[1].kwargs, Json::object());
  // Given hyperparameters likewise replace the defaults as a whole, with dimensions dropped.
  vorn_test::run(invoker->invoke(std::string("x"), Json{{"a", 1}, {"b", "2"}}));
  EXPECT_EQ(embeddings->calls[2].kwargs, (Json{{"a", 1}, {"b", "2"}}));
}

TEST(LangChainEMInvokerCalls, BackendFailuresAreTranslatedAndAttachmentsRefusedBeforeTheBackend) {
  auto embeddings = std::make_shared<ScriptedEmbeddings>();
  auto invoker = LangChainEMInvoker::create({.model = embeddings});
  // The raw failure carries a LangChainException type name with error_code MODEL_RATE_LIMIT, and
  // the invoker maps that pair to ProviderRateLimitError.
  embeddings->failure = std::make_exception_ptr(exceptions::RawProviderError(
      {.type_name = "langchain_core.exceptions.LangChainException", .message = "slow down",
       .attributes = {{"error_code", "MODEL_RATE_LIMIT"}}}));
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::string("a"))), exceptions::ProviderRateLimitError);

  embeddings->failure = nullptr;
  const std::size_t calls_before = embeddings->calls.size();
  // These bytes make an in-memory attachment that the LangChain invoker refuses as embedding
  // input.
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(image))), exceptions::RizurodezValueError);
  // An unchanged call count proves the refusal happens before the backend is reached.
  EXPECT_EQ(embeddings->calls.size(), calls_before);
}

// The built-in embeddings loaded by class path, against a loopback Embeddings endpoint.
class BuiltInEmbeddings : public ::testing::Test {
 protected:
  std::shared_ptr<LangChainEMInvoker> make_invoker() {
    // Each call builds a fresh invoker aimed at the loopback server's /v1 base, so a test can
    // change a route and then build a new invoker.
    return LangChainEMInvoker::create({.model_class_path = "langchain_openai.OpenAIEmbeddings",
                                       .model_name = "text-embedding-3-small",
                                       .model_kwargs = Json{{"api_key", "sk-embed"}, {"base_url", server_.url("/v1")}}});
  }
  // The fixture owns the loopback server for the whole test, and make_invoker reads its URL.
  vorn_test::FakeServer server_;
};

TEST_F(BuiltInEmbeddings, OneRequestWithEveryTextAndVectorsInIndexOrder) {
  // The reply lists index 1 before index 0, to check that the invoker reorders vectors by index.
  server_.on("POST", "/v1/embeddings",
             vorn_test::FakeReply::json({{"object", "list"},
                                         {"data",
                                          {{{"object", "embedding"}, {"index", 1}, {"embedding", {0.5, 0.25}}},
                                           {{"object", "embedding"}, {"index", 0}, {"embedding", {1.0, -1.0}}}}},
                                         {"model", "text-embedding-3-small"}}));
  auto invoker = make_invoker();
  auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{"first", "second"}, Json{{"dimensions", 2}}));
  // Index 0's vector {1, -1} comes first, even though it arrived second.
  EXPECT_EQ(vectors, (std::vector<Vector>{{1.0f, -1.0f}, {0.5f, 0.25f}}));
  const auto request = server_.last_request();
  // The api_key from the model kwargs is sent as a bearer token.
  EXPECT_EQ(request.header("authorization"), "Bearer sk-embed");
  // Per-call hyperparameters such as dimensions are merged at the top level of the request body,
  // beside model and the input array.
  EXPECT_EQ(request.json(),
            (Json{{"model", "text-embedding-3-small"}, {"input", {"first", "second"}}, {"dimensions", 2}}));
}

TEST_F(BuiltInEmbeddings, FailuresAreTypedAndAReplyWithoutVectorsIsNoSuccess) {
  // An HTTP 429 reply maps to the rate-limit error.
  server_.on("POST", "/v1/embeddings", vorn_test::FakeReply::json({{"error", {{"message", "slow down"}}}}, 429));
  EXPECT_THROW(vorn_test::run(make_invoker()->invoke(std::string("a"))), exceptions::ProviderRateLimitError);

  // A successful reply whose data item has no embedding fails as a BaseInvokerError rather than
  // yielding an empty vector.
  server_.on("POST", "/v1/embeddings", vorn_test::FakeReply::json({{"data", {{{"index", 0}}}}}));
  EXPECT_THROW(vorn_test::run(make_invoker()->invoke(std::string("a"))), exceptions::BaseInvokerError);
}

}  // namespace
}  // namespace vorn_rizurodez::em_invoker
