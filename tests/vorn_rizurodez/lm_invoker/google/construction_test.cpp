/*
 * Tests how GoogleLMInvoker and build_google_auth_params turn construction options into client
 * parameters, Vertex AI rules, thinking requirements and the request fragment that holds tools,
 * response schema and thinking config. Each test builds an invoker through GoogleLMInvoker::create
 * and reads its private state through GoogleLMInvokerTestPeer. Refusals are checked against the
 * exact text that vorn_test::message_of returns. The store helper builds the attachment stores
 * that the data-store cases pass in three ways: as native tools, as the data_stores option, or
 * through set_data_stores.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "google_fixture.hpp"
#include "support/error_message.hpp"
#include "support/google_lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_auth_params.hpp"
#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::RizurodezValueError;
using schema::NativeTool;
using vorn_test::GoogleLMInvokerTestPeer;

// Builds a store with only id and provider set; the provider string is what the data-store checks
// compare against "google".
schema::AttachmentStore store(std::string id, std::string provider) {
  return schema::AttachmentStore(schema::AttachmentStore::Options{.id = std::move(id), .provider = std::move(provider)});
}

TEST(GoogleAuthParams, ChoosesTheServiceByTheCredentialGiven) {
  auto account = vorn_test::make_test_service_account("https://oauth2.example.com/token", "key-project");
  // With no credential at all the params are an empty object, so project "p" and location "l" are
  // dropped. An empty api key still counts as given and is kept as "" rather than treated as
  // missing.
  EXPECT_EQ(build_google_auth_params(std::nullopt, std::nullopt, std::nullopt, "p", "l").params, Json::object());
  EXPECT_EQ(build_google_auth_params("", std::nullopt, std::nullopt, "p", "l").params, (Json{{"api_key", ""}}));

  // A key file path selects Vertex AI. The empty project string is replaced by the key's project
  // id, and the missing location stays null.
  auto by_path = build_google_auth_params(std::nullopt, account.path, std::nullopt, "", std::nullopt);
  EXPECT_EQ(by_path.params["vertexai"], true);
  EXPECT_EQ(by_path.params["project"], "key-project");  // an empty project id falls back to the key's
  EXPECT_TRUE(by_path.params["location"].is_null());
  // The serialized credentials must not carry the private key text, yet a credentials object is
  // still built for the client.
  EXPECT_EQ(by_path.params["credentials"].dump().find("PRIVATE"), std::string::npos);
  ASSERT_NE(by_path.credentials, nullptr);

  Json without_project = account.info;
  without_project.erase("project_id");
  // With project_id erased from the key info and no project given, project stays null, while the
  // location argument is used as given.
  auto by_info = build_google_auth_params(std::nullopt, std::nullopt, without_project, std::nullopt, "us-central1");
  EXPECT_TRUE(by_info.params["project"].is_null());
  EXPECT_EQ(by_info.params["location"], "us-central1");

  // Giving both an api key and credentials info is refused even though the info is not a valid
  // key, so the check is on how many credentials are given, not on their content.
  EXPECT_EQ(vorn_test::message_of([&] { build_google_auth_params("k", std::nullopt, Json{{"not", "parsed"}}, std::nullopt, std::nullopt); }),
            "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for Google "
            "Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
}

TEST(GoogleConstruction, ClientParamsAreANewMapOfTimeoutAndCredentials) {
  Json model_kwargs = {{"http_options", {{"api_version", "v1"}}}, {"extra", 1}};
  const Json caller_copy = model_kwargs;
  // The client's http_options is rebuilt around the retry timeout, so the caller's api_version
  // does not survive. The extra key passes through, and api_key is added.
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .api_key = "k", .model_kwargs = model_kwargs});
  EXPECT_EQ(invoker->client_params(), (Json{{"http_options", {{"timeout", 30000.0}}}, {"extra", 1}, {"api_key", "k"}}));
  EXPECT_EQ(model_kwargs, caller_copy);  // the caller's map never receives keys or credentials
  // An api key alone means Gen AI rather than Vertex AI. The telemetry name is gcp.gen_ai, and
  // auto upload is on by default with a concurrency of 8.
  EXPECT_FALSE(invoker->is_vertex());
  EXPECT_EQ(GoogleLMInvokerTestPeer(*invoker).otel_provider_name(), "gcp.gen_ai");
  EXPECT_TRUE(invoker->auto_upload().enabled);
  EXPECT_EQ(invoker->auto_upload().max_concurrency, 8);

  vorn_core::RetryConfig no_timeout;
  no_timeout.timeout = std::nullopt;
  // A retry config without a timeout still yields a timeout key, set to null, and no api_key entry
  // appears when none is given.
  auto untimed = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .retry_config = no_timeout});
  EXPECT_EQ(untimed->client_params(), (Json{{"http_options", {{"timeout", nullptr}}}}));
}

TEST(GoogleConstruction, VertexAIRulesFollowTheVertexFlag) {
  auto account = vorn_test::make_test_service_account("https://oauth2.example.com/token", "key-project");
  // Credentials info alone selects Vertex AI. The location defaults to us-central1 and the project
  // comes from the key, while auto upload is off and the file namespace reports no supported
  // methods.
  auto vertex = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .credentials_info = account.info});
  EXPECT_TRUE(vertex->is_vertex());
  EXPECT_EQ(GoogleLMInvokerTestPeer(*vertex).otel_provider_name(), "gcp.vertex_ai");
  EXPECT_EQ(vertex->client_params()["location"], "us-central1");
  EXPECT_EQ(vertex->client_params()["project"], "key-project");
  EXPECT_FALSE(vertex->auto_upload().enabled);
  EXPECT_TRUE(vertex->file().supported_methods().empty());

  const std::string refusal =
      "`auto_upload` is not supported with Google Vertex AI authentication. Disable `auto_upload` and retry.";
  // Asking for auto upload together with a credentials path is refused with the same text as the
  // next case.
  EXPECT_EQ(vorn_test::message_of([&] {
              GoogleLMInvoker::create({.model_name = "m", .credentials_path = account.path, .auto_upload = true});
            }),
            refusal);
  // The vertexai flag in model_kwargs counts as Vertex AI too, so even a default AutoUploadConfig
  // is refused.
  EXPECT_EQ(vorn_test::message_of([&] {
              GoogleLMInvoker::create(
                  {.model_name = "m", .model_kwargs = Json{{"vertexai", true}}, .auto_upload = schema::AutoUploadConfig{}});
            }),
            refusal);
  // Without an explicit auto_upload, the flag only turns auto upload off instead of raising.
  auto flagged = GoogleLMInvoker::create({.model_name = "m", .model_kwargs = Json{{"vertexai", true}}});
  EXPECT_TRUE(flagged->is_vertex());
  EXPECT_FALSE(flagged->auto_upload().enabled);
}

TEST(GoogleConstruction, ProModelsRequireThinking) {
  // gemini-2.5-pro gets thinking on by default and refuses thinking turned off.
  auto pro = GoogleLMInvoker::create({.model_name = "gemini-2.5-pro"});
  EXPECT_TRUE(pro->thinking().enabled);
  EXPECT_EQ(vorn_test::message_of([] { GoogleLMInvoker::create({.model_name = "gemini-2.5-pro", .thinking = ThinkingInput(false)}); }),
            "`thinking` must be enabled for 'gemini-2.5-pro'. Enable `thinking` and retry.");
  // The pro rule matches the name case-sensitively, so the upper-case PRO name keeps thinking off,
  // as the flash model does.
  EXPECT_FALSE(GoogleLMInvoker::create({.model_name = "gemini-2.5-PRO"})->thinking().enabled);
  EXPECT_FALSE(GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"})->thinking().enabled);
}

// The fragment is compared as a dumped string, so the expected key order is part of each case.
TEST(GoogleRequestFragment, HoldsOneToolEntrySchemaAndThinking) {
  struct Case {
    GoogleLMInvoker::Options options;
    std::string fragment;
  };
  std::vector<Case> cases;
  // Default options produce an empty fragment.
  cases.push_back({{}, "{}"});
  // All tools share one tools entry, and the plain string code_interpreter becomes codeExecution.
  // Of the two web_search tools, only one googleSearch entry remains, and it carries the second
  // tool's excluded domains.
  cases.push_back({{.tools = {vorn_test::google_weather_tool(), std::string("code_interpreter"), NativeTool::web_search(),
                              NativeTool::web_search(Json{{"exclude_domains", {"a.com"}}})}},
                   R"({"tools":[{"functionDeclarations":[{"name":"weather","description":"Weather of a city.",)"
                   R"("parametersJsonSchema":{"type":"object","properties":{"city":{"type":"string"}}}}],)"
                   R"("codeExecution":{},"googleSearch":{"excludeDomains":["a.com"]}}]})"});
  // Store ids become fileSearchStoreNames in the given order, and the top_k argument becomes topK.
  cases.push_back({{.tools = {NativeTool::data_store(std::vector{store("fileSearchStores/a", "google"),
                                                                 store("fileSearchStores/b", "google")},
                                                     Json{{"top_k", 3}})}},
                   R"({"tools":[{"fileSearch":{"fileSearchStoreNames":["fileSearchStores/a","fileSearchStores/b"],"topK":3}}]})"});
  // The response schema is passed through with its $defs intact and adds response_mime_type
  // application/json.
  cases.push_back({{.response_schema = Json{{"type", "object"}, {"$defs", {{"x", {{"type", "string"}}}}}}},
                   R"({"response_schema":{"type":"object","$defs":{"x":{"type":"string"}}},"response_mime_type":"application/json"})"});
  // Effort "low" becomes thinking_level and thinking_budget 100 is kept, but include_thoughts
  // comes out true even though the kwargs ask for false.
  cases.push_back({{.thinking = ThinkingInput(schema::ThinkingConfig(
                        {.effort = "low", .kwargs = Json{{"include_thoughts", false}, {"thinking_budget", 100}}}))},
                   R"({"thinking_config":{"include_thoughts":true,"thinking_budget":100,"thinking_level":"low"}})"});
  for (auto& c : cases) {
    // Every case shares this model name, and the options are moved into create.
    c.options.model_name = "gemini-2.5-flash";
    auto invoker = GoogleLMInvoker::create(std::move(c.options));
    EXPECT_EQ(GoogleLMInvokerTestPeer(*invoker).builtin_config().dump(), c.fragment);
  }
}

TEST(GoogleRequestFragment, RefusesCombinationsThatCannotWork) {
  // On an image model, image_generation is allowed as a tool, so the refusal here comes from
  // combining a response schema with tools.
  EXPECT_EQ(vorn_test::message_of([] {
              GoogleLMInvoker::create({.model_name = "gemini-2.5-flash-image",
                                       .tools = {NativeTool::image_generation()},
                                       .response_schema = Json{{"type", "object"}}});
            }),
            "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
            "and retry.");
  // The image_generation tool on a model without image generation is refused by name.
  EXPECT_EQ(vorn_test::message_of([] {
              GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .tools = {NativeTool::image_generation()}});
            }),
            "The model 'gemini-2.5-flash' does not support image generation. Use a model that supports image generation "
            "and retry.");
  // One openai store among google stores is enough to reject the whole list.
  EXPECT_EQ(vorn_test::message_of([] {
              GoogleLMInvoker::create({.model_name = "gemini-2.5-flash",
                                       .tools = {NativeTool::data_store(std::vector{store("a", "google"), store("b", "openai")})}});
            }),
            "Data stores must have provider type `google` for this model. Use a Google data store and retry.");
}

TEST(GoogleRequestFragment, DeprecatedImageModelAndDataStoresBecomeNativeTools) {
  vorn_test::LogCapture logs;
  // The image model turns on image generation as a native tool and logs a warning asking for it in
  // tools, yet that tool adds nothing to the built-in fragment.
  auto image = GoogleLMInvoker::create({.model_name = "gemini-3.1-flash-image-preview"});
  EXPECT_TRUE(image->image_generation());
  EXPECT_TRUE(GoogleLMInvokerTestPeer(*image).image_generation_tool());
  EXPECT_EQ(GoogleLMInvokerTestPeer(*image).builtin_config(), Json::object());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "must be passed to the `tools` parameter"));

  // The data_stores option becomes a fileSearch tool, just as NativeTool::data_store does.
  auto stores = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .data_stores = std::vector{store("s1", "google")}});
  EXPECT_EQ(GoogleLMInvokerTestPeer(*stores).builtin_config()["tools"][0]["fileSearch"]["fileSearchStoreNames"],
            Json::array({"s1"}));
}

TEST(GoogleRequestFragment, SetDataStoresChecksTheNewStoresBeforeStoringAnything) {
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .data_stores = std::vector{store("s1", "google")}});
  GoogleLMInvokerTestPeer peer(*invoker);
  const Json before = peer.builtin_config();
  // The openai store is rejected before anything is replaced, so the old store, the single native
  // tool and the fragment all stay as they were.
  EXPECT_THROW(invoker->set_data_stores({store("s2", "google"), store("s3", "openai")}), RizurodezValueError);
  EXPECT_EQ(invoker->data_stores().size(), 1u);
  EXPECT_EQ(invoker->data_stores()[0].id, "s1");
  EXPECT_EQ(invoker->native_tools().size(), 1u);
  EXPECT_EQ(peer.builtin_config(), before);

  // An empty list removes the file-search tool and leaves an empty fragment.
  invoker->set_data_stores({});
  EXPECT_TRUE(invoker->native_tools().empty());
  EXPECT_EQ(peer.builtin_config(), Json::object());
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
