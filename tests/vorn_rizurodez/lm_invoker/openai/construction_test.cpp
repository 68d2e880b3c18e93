// Construction of the OpenAI invoker and its Azure variant: client options, model ids, the
// client accessor and the deprecated switches.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "invoker_fixture.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "vorn_rizurodez/client_management/client_manager.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"
#include "support/error_message.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Peer = vorn_test::OpenAILMInvokerTestPeer;
using schema::AttachmentStore;
using schema::NativeTool;
using schema::NativeToolType;

using ScopedVariable = vorn_test::ScopedEnv;

AttachmentStore store(std::string id, std::string provider) {
  return AttachmentStore({.id = std::move(id), .provider = std::move(provider)});
}

// Checks how the client options are merged. model_kwargs are laid down first and the invoker's own
// values then overwrite them. In the first case, organization survives from the kwargs. api_key,
// base_url and timeout are replaced by "sk-mine", the given base_url and retry.timeout (60.0).
// max_retries becomes 0 instead of the 5 given. The expected string fixes key order as well as
// values, so the merge's insertion order is also under test.
TEST(OpenAIConstruction, ClientOptionsTakeModelKwargsFirstAndTheInvokerValuesWin) {
  vorn_core::RetryConfig retry;
  retry.timeout = 60.0;
  auto invoker = OpenAILMInvoker::create({
      .model_name = "gpt-5",
      .api_key = "sk-mine",
      .base_url = "http://localhost:8000/v1",
      .model_kwargs = Json{{"organization", "org-1"}, {"api_key", "sk-other"}, {"max_retries", 5},
                           {"base_url", "http://elsewhere/v1"}, {"timeout", 1}},
      .retry_config = retry,
  });
  // Key order follows the kwargs: organization and api_key keep their first position even though
  // api_key's value was overwritten.
  EXPECT_EQ(Peer(*invoker).client_kwargs().dump(),
            R"({"organization":"org-1","api_key":"sk-mine","max_retries":0,"base_url":"http://localhost:8000/v1","timeout":60.0})");

  // With only a model name, api_key is null, base_url is the public OpenAI endpoint and timeout is
  // 30.0. These are the values used when neither kwargs nor retry_config supply them.
  auto defaults = OpenAILMInvoker::create({.model_name = "gpt-5"});
  EXPECT_EQ(Peer(*defaults).client_kwargs().dump(),
            R"({"api_key":null,"base_url":"https://api.openai.com/v1","timeout":30.0,"max_retries":0})");
}

// An unknown option such as 'proxies' is rejected inside create() in both lifecycles. So an
// ephemeral invoker, which keeps no client, still validates its options before any call.
TEST(OpenAIConstruction, AClientOptionTheClientCannotTakeIsRefusedAtConstructionAsThePackagesError) {
  // The lifecycle is streamed into the assertion so a failure shows which mode broke.
  for (const char* lifecycle : {"ephemeral", "persistent"}) {
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([lifecycle] {
                OpenAILMInvoker::create({.model_name = "gpt-5",
                                         .api_key = "k",
                                         .model_kwargs = Json{{"proxies", "http://proxy"}},
                                         .client_config = Json{{"lifecycle", lifecycle}}});
              }),
              "Invalid client options: unknown OpenAI client option 'proxies'. Fix `model_kwargs` and retry.")
        << lifecycle;
  }
}

// The model id is "openai/<model>" only for the default endpoint. A trailing "//" still counts as
// default. Any other base URL is embedded verbatim, trailing slash included, as
// "openai/<base_url>:<model>". The match is case-sensitive, so "API.openai.com" is not treated as
// the default.
TEST(OpenAIConstruction, ModelIdPathIsTheBaseUrlUnlessItNamesTheDefaultEndpoint) {
  struct Case {
    std::string base_url;
    std::string model_id;
  };
  for (const auto& [base_url, model_id] : std::vector<Case>{
           {"https://api.openai.com/v1", "openai/gpt-5"},
           {"https://api.openai.com/v1//", "openai/gpt-5"},
           {"http://localhost:8000/v1/", "openai/http://localhost:8000/v1/:gpt-5"},
           {"https://API.openai.com/v1", "openai/https://API.openai.com/v1:gpt-5"},
       }) {
    auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5", .base_url = base_url});
    EXPECT_EQ(invoker->model_id(), model_id) << base_url;
    // The normalisation applies only to the id: client_kwargs keeps base_url exactly as passed,
    // "//" included.
    EXPECT_EQ(Peer(*invoker).client_kwargs()["base_url"], base_url);
    EXPECT_EQ(invoker->model_provider(), "openai");
    EXPECT_EQ(invoker->model_name(), "gpt-5");
  }
}

// Two lifecycles give two different outcomes from client(): ephemeral throws, while persistent
// caches the client until it is released.
TEST(OpenAIConstruction, ClientIsRetainedOnlyInThePersistentLifecycle) {
  // No api_key is needed here, since an ephemeral invoker builds nothing at construction that
  // would need one.
  auto ephemeral = OpenAILMInvoker::create({.model_name = "gpt-5", .base_url = "http://127.0.0.1:9/v1"});
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezRuntimeError>([&] { ephemeral->client(); }),
            "client is not available in ephemeral mode; no client is retained between calls. Use a persistent "
            "client lifecycle and retry.");

  auto persistent = OpenAILMInvoker::create({.model_name = "gpt-5",
                                             .api_key = "sk-x",
                                             .base_url = "http://127.0.0.1:9/v1",
                                             .client_config = vorn_test::one_shot_persistent_config()});
  // The first client() call yields a non-null client. The second must return the same pointer,
  // which shows the client is cached rather than rebuilt.
  auto first = persistent->client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(persistent->client(), first);
  EXPECT_EQ(first->base_url(), "http://127.0.0.1:9/v1");

  // release_resources() returns an awaitable that does nothing until it is run. After it runs,
  // client() returns nullptr instead of throwing as in ephemeral mode.
  vorn_test::run(persistent->release_resources());
  EXPECT_EQ(persistent->client(), nullptr);
}

TEST(OpenAIConstruction, AReleaseAskedForBeforeTheInvokerIsDroppedStillClosesItsClient) {
  // The invoker's own transport: a client on a caller's HTTP client would be left open.
  auto invoker = OpenAILMInvoker::create(
      {.model_name = "gpt-5",
       .api_key = "sk-x",
       .base_url = "http://127.0.0.1:9/v1",
       .client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT})});
  auto client = invoker->client();
  ASSERT_NE(client, nullptr);
  // Only the awaitable is taken here; nothing is closed yet.
  auto release = invoker->release_resources();
  // The invoker is dropped while the release is still pending. The test's own shared pointer keeps
  // the client object alive.
  invoker.reset();
  // Dropping the invoker alone does not close the client.
  EXPECT_FALSE(client->is_closed());
  // Running the saved release afterwards must still close the client the invoker built.
  vorn_test::run(std::move(release));
  EXPECT_TRUE(client->is_closed());
}

// Invokers sharing one ClientConfig with a manager share one client. The manager, not any invoker,
// owns its closing.
TEST(OpenAIConstruction, InvokersOfOneManagedConfigurationShareTheirClient) {
  auto manager = std::make_shared<client_management::ClientManager>();
  auto config = schema::ClientConfig::create(
      {.lifecycle = schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot}),
       .manager = manager});
  OpenAILMInvoker::Options options{
      .model_name = "gpt-5", .api_key = "sk-a", .base_url = "http://127.0.0.1:9/v1", .client_config = config};
  // Both invokers are built from identical options: same key, same base_url, same config object.
  auto first = OpenAILMInvoker::create(options);
  auto second = OpenAILMInvoker::create(options);
  EXPECT_EQ(first->client(), second->client());

  // Another key is another connection identity: the configuration may not be shared.
  options.api_key = "sk-b";
  // The mismatch is detected at create() time, before any client is built for the second identity.
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { OpenAILMInvoker::create(options); }),
            "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per "
            "distinct api_key/base_url and retry.");

  // Releasing an invoker leaves the manager's client alone.
  auto shared = first->client();
  // Releasing one invoker must leave the shared client open, because the other invoker and the
  // manager still rely on it.
  vorn_test::run(first->release_resources());
  EXPECT_FALSE(shared->is_closed());
  // Only the manager's own release closes the shared client.
  vorn_test::run(manager->release_resources());
  EXPECT_TRUE(shared->is_closed());
}

// client_config may also be given as a plain JSON mapping. "persistent" yields a retained client.
TEST(OpenAIConstruction, ClientConfigMappingIsValidated) {
  auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5",
                                          .api_key = "sk-x",
                                          .base_url = "http://127.0.0.1:9/v1",
                                          .client_config = Json{{"lifecycle", "persistent"}}});
  EXPECT_NE(invoker->client(), nullptr);
  // An unknown lifecycle name is rejected at construction. Only std::exception is pinned, not a
  // specific type.
  EXPECT_THROW(OpenAILMInvoker::create({.model_name = "gpt-5", .client_config = Json{{"lifecycle", "forever"}}}),
               std::exception);
}

// The deprecated image_generation flag adds a tool only when the caller's tools contain none. It
// logs its warning on each create().
TEST(OpenAIConstruction, DeprecatedImageGenerationAddsOneToolUnlessTheCallerGaveOne) {
  vorn_test::LogCapture logs;
  // The flag alone gives exactly one bare {"type":"image_generation"} tool.
  auto alone = OpenAILMInvoker::create({.model_name = "gpt-5", .image_generation = true});
  EXPECT_EQ(Peer(*alone).builtin_config()["tools"].dump(), R"([{"type":"image_generation"}])");

  // With both the flag and a caller's tool, only the caller's tool remains, with its "quality"
  // option kept and no duplicate added.
  auto both = OpenAILMInvoker::create(
      {.model_name = "gpt-5", .tools = {NativeTool::image_generation({{"quality", "low"}})}, .image_generation = true});
  EXPECT_EQ(Peer(*both).builtin_config()["tools"].dump(), R"([{"type":"image_generation","quality":"low"}])");

  const std::string warning =
      "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
      "`NativeTool.image_generation()` to the `tools` parameter instead.";
  int warnings = 0;
  // Each exact match adds 1 through bool-to-int conversion. Two creates with the flag give 2, so
  // the warning appears once per construction.
  for (const auto& message : logs.messages(vorn_core::LogLevel::WARNING)) warnings += message == warning;
  EXPECT_EQ(warnings, 2);
}

// The deprecated data_stores list is turned into one file_search tool. Every store, from either
// source, must belong to the openai provider.
TEST(OpenAIConstruction, DeprecatedDataStoresBecomeOneToolAndAreChecked) {
  const std::string provider_error =
      "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.";
  vorn_test::LogCapture logs;

  // An empty list counts as absent: no tools key, an empty builtin config and no deprecation
  // warning.
  auto none = OpenAILMInvoker::create({.model_name = "gpt-5", .data_stores = std::vector<AttachmentStore>{}});
  EXPECT_EQ(Peer(*none).builtin_config().dump(), "{}");
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());

  auto listed = OpenAILMInvoker::create(
      {.model_name = "gpt-5", .data_stores = std::vector{store("vs_1", "openai"), store("vs_2", "openai")}});
  EXPECT_EQ(Peer(*listed).builtin_config()["tools"].dump(), R"([{"type":"file_search","vector_store_ids":["vs_1","vs_2"]}])");
  // Only a prefix of the deprecation warning is matched.
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "The `data_stores` parameter and the `set_data_stores`"));

  // A non-openai store passed through the deprecated parameter is refused.
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
              OpenAILMInvoker::create({.model_name = "gpt-5", .data_stores = std::vector{store("vs_g", "google")}});
            }),
            provider_error);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
              // The same provider check applies to a data_store tool passed in tools.
              OpenAILMInvoker::create(
                  {.model_name = "gpt-5", .tools = {NativeTool::data_store(std::vector{store("vs_g", "google")})}});
            }),
            provider_error);

  // A caller's data-store tool wins: the deprecated list, even of another provider, is not sent.
  auto caller_tool = OpenAILMInvoker::create({.model_name = "gpt-5",
                                              .tools = {NativeTool::data_store(std::vector{store("vs_ok", "openai")})},
                                              .data_stores = std::vector{store("vs_g", "google")}});
  EXPECT_EQ(Peer(*caller_tool).builtin_config()["tools"].dump(), R"([{"type":"file_search","vector_store_ids":["vs_ok"]}])");
}

// set_data_stores swaps out the data-store tool while leaving the other tools and their order
// untouched.
TEST(OpenAIConstruction, SetDataStoresReplacesEveryDataStoreTool) {
  auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5",
                                          .tools = {NativeTool::web_search(),
                                                    NativeTool::data_store(std::vector{store("vs_1", "openai")})}});
  // The file_search tool stays in second place after web_search, now listing only vs_2.
  invoker->set_data_stores({store("vs_2", "openai")});
  EXPECT_EQ(Peer(*invoker).builtin_config()["tools"].dump(),
            R"([{"type":"web_search"},{"type":"file_search","vector_store_ids":["vs_2"]}])");

  // An empty list removes the file_search tool altogether instead of leaving one with no ids.
  invoker->set_data_stores({});
  EXPECT_EQ(Peer(*invoker).builtin_config()["tools"].dump(), R"([{"type":"web_search"}])");

  // A refused store leaves the fragment as it was and the new list in place.
  EXPECT_THROW(invoker->set_data_stores({store("vs_g", "google")}), exceptions::RizurodezValueError);
  EXPECT_EQ(Peer(*invoker).builtin_config()["tools"].dump(), R"([{"type":"web_search"}])");
  ASSERT_EQ(Peer(*invoker).data_stores().size(), 1u);
  EXPECT_EQ(Peer(*invoker).data_stores()[0].id, "vs_g");
}

// A tool named by a bare string that the invoker does not support fails construction with
// RizurodezValueError.
TEST(OpenAIConstruction, UnsupportedNativeToolIsRefused) {
  EXPECT_THROW(OpenAILMInvoker::create({.model_name = "gpt-5", .tools = {std::string("skill")}}),
               exceptions::RizurodezValueError);
}

// ---------------------------------------------------------------------------------------
// Azure

TEST(AzureConstruction, KeyComesFromTheArgumentOrTheEnvironment) {
  // The endpoint already carries the required '/openai/v1' suffix, so only the key decides the
  // outcome.
  const std::string endpoint = "https://res.openai.azure.com/openai/v1";
  {
    // ScopedVariable sets the variable for this block only.
    ScopedVariable variable("AZURE_OPENAI_API_KEY", "env-key");
    // An explicit key beats the environment.
    auto given = AzureOpenAILMInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "dep", .api_key = "k1"});
    EXPECT_EQ(Peer(*given).client_kwargs()["api_key"], "k1");
    // An empty-string key counts as not given, so the environment value is used.
    auto empty = AzureOpenAILMInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "dep", .api_key = ""});
    EXPECT_EQ(Peer(*empty).client_kwargs()["api_key"], "env-key");
  }
  const std::string missing =
      "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and retry.";
  // nullptr unsets the variable and "" sets it empty. Both are treated as a missing key.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedVariable variable("AZURE_OPENAI_API_KEY", value);
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
                AzureOpenAILMInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "dep"});
              }),
              missing);
    // The key is checked before the endpoint.
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
                AzureOpenAILMInvoker::create({.azure_endpoint = "https://bad", .azure_deployment = "dep"});
              }),
              missing);
  }
}

// The endpoint must end with '/openai/v1' exactly. The cases cover a trailing slash, different
// letter case and a missing suffix, all refused.
TEST(AzureConstruction, EndpointMustEndWithTheSuffixExactly) {
  struct Case {
    std::string endpoint;
    std::string shown;
  };
  // The last case shows that a quote inside the endpoint is escaped with a backslash in the quoted
  // text of the message.
  for (const auto& [endpoint, shown] : std::vector<Case>{
           {"https://res.openai.azure.com/openai/v1/", "'https://res.openai.azure.com/openai/v1/'"},
           {"https://res.openai.azure.com/OpenAI/v1", "'https://res.openai.azure.com/OpenAI/v1'"},
           {"https://res.openai.azure.com", "'https://res.openai.azure.com'"},
           {"https://it's/v1", "'https://it\\'s/v1'"},
       }) {
    // Endpoint errors use ProviderInvalidArgsError, prefixed with the class name in brackets,
    // unlike the RizurodezValueError used for the key.
    EXPECT_EQ(vorn_test::message_of<exceptions::ProviderInvalidArgsError>([&] {
                AzureOpenAILMInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "dep", .api_key = "k"});
              }),
              "[AzureOpenAILMInvoker] The Azure OpenAI endpoint " + shown +
                  " is invalid. Use an endpoint that ends with '/openai/v1' and retry.")
        << endpoint;
  }
  // Whatever comes before the suffix passes.
  EXPECT_NO_THROW(AzureOpenAILMInvoker::create({.azure_endpoint = "x/openai/v1", .azure_deployment = "d", .api_key = "k"}));
}

// The deployment becomes the model name, and the endpoint becomes base_url.
TEST(AzureConstruction, DeploymentIsTheModelAndTheEndpointTheBaseUrl) {
  vorn_core::RetryConfig retry;
  retry.timeout = 60.0;
  auto invoker = AzureOpenAILMInvoker::create({
      .azure_endpoint = "https://res.openai.azure.com/openai/v1",
      .azure_deployment = "gpt-5-mini",
      .api_key = "k",
      .model_kwargs = Json{{"api_key", "other"}, {"project", "p1"}, {"timeout", 3}},
      .retry_config = retry,
  });
  EXPECT_EQ(invoker->model_name(), "gpt-5-mini");
  EXPECT_EQ(invoker->model_provider(), "azure-openai");
  // Unlike the OpenAI default endpoint, the Azure endpoint always appears in the id.
  EXPECT_EQ(invoker->model_id(), "azure-openai/https://res.openai.azure.com/openai/v1:gpt-5-mini");
  // The kwargs keys come first. api_key ("other" to "k") and timeout (3 to 60.0) are overwritten
  // in place. base_url and max_retries are appended after project.
  EXPECT_EQ(Peer(*invoker).client_kwargs().dump(),
            R"({"api_key":"k","project":"p1","timeout":60.0,"base_url":"https://res.openai.azure.com/openai/v1","max_retries":0})");
  // Both deprecated switches are off when not passed.
  EXPECT_FALSE(Peer(*invoker).image_generation());
  EXPECT_TRUE(Peer(*invoker).data_stores().empty());
  EXPECT_EQ(invoker->class_name(), "AzureOpenAILMInvoker");
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
