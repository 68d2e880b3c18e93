// The routing core of the invoker factories, through a probe class that keeps the settings
// it was built with: where the id's path, name and credentials land, what is logged, and
// that the caller's map is never written.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::ModelProvider;
using namespace vorn_rizurodez::utils;

// Built by the probe table: the settings as the class would receive them, JSON values only.
struct Probe {
  std::string class_name;
  // Starts as an empty object, so a probe that received no keys compares equal to Json::object().
  Json settings = Json::object();
};

// Copies each config entry into settings; an entry without a JSON form is recorded as the text
// "<object>", so it still shows up by key.
std::shared_ptr<Probe> construct_probe(const InvokerConfig& config, std::string_view class_name) {
  auto probe = std::make_shared<Probe>();
  probe->class_name = class_name;
  for (const auto& [key, value] : config) probe->settings[key] = value.json() ? *value.json() : Json("<object>");
  return probe;
}

// Built once on first use: it maps nine providers to the same probe constructor, and the
// unknown-provider error lists them in this order.
const ProviderToInvokerMap<Probe>& probe_table() {
  static const ProviderToInvokerMap<Probe> table = [] {
    ProviderToInvokerMap<Probe> rows;
    for (ModelProvider provider :
         {ModelProvider::AZURE_OPENAI, ModelProvider::BEDROCK, ModelProvider::DATASAUR, ModelProvider::GOOGLE,
          ModelProvider::LANGCHAIN, ModelProvider::LITELLM, ModelProvider::OPENAI, ModelProvider::PORTKEY,
          ModelProvider::VOZADA}) {
      rows.push_back({provider, {"ProbeInvoker", &construct_probe}});
    }
    return rows;
  }();
  return table;
}

// Builds through the probe table and returns only the settings the probe received, so tests
// compare plain JSON.
Json built(const std::string& model_id, Credentials credentials = {}, std::optional<InvokerConfig> config = {}) {
  return build_invoker<Probe>(model_id, credentials, std::move(config), probe_table())->settings;
}

TEST(BuildInvoker, PlacesPathAndNameUnderEachProvidersKeywords) {
  struct Case {
    std::string model_id;
    Json expected;
  };
  // Each provider files the id's parts under its own keywords. litellm keeps everything after the
  // provider as model_id, bedrock keeps it whole as model_name despite its colon, and datasaur
  // takes it all as base_url.
  const std::vector<Case> cases = {
      {"openai/gpt-5", {{"model_name", "gpt-5"}}},
      {"openai/http://127.0.0.1:8000/v1:local", {{"base_url", "http://127.0.0.1:8000/v1"}, {"model_name", "local"}}},
      {"azure-openai/https://r.openai.azure.com/openai/v1:deploy",
       {{"azure_endpoint", "https://r.openai.azure.com/openai/v1"}, {"azure_deployment", "deploy"}}},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini",
       {{"model_class_path", "langchain_openai.ChatOpenAI"}, {"model_name", "gpt-4o-mini"}}},
      {"litellm/openai/gpt-4o-mini", {{"model_id", "openai/gpt-4o-mini"}}},
      {"datasaur/https://deploy.example.com/api/v1", {{"base_url", "https://deploy.example.com/api/v1"}}},
      {"vozada/http://127.0.0.1:9000:team/model-a", {{"base_url", "http://127.0.0.1:9000"}, {"model_name", "team/model-a"}}},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", {{"model_name", "us.anthropic.claude-sonnet-4-20250514-v1:0"}}},
  };
  for (const auto& entry : cases) EXPECT_EQ(built(entry.model_id), entry.expected) << entry.model_id;

  // A record whose path is empty counts as no path.
  ModelId empty_path{ModelProvider::OPENAI, "gpt-5", ""};
  // A ModelId built directly with an empty path yields no base_url key, just as an id written
  // without a path does.
  EXPECT_EQ(build_invoker<Probe>(empty_path, {}, std::nullopt, probe_table())->settings, Json({{"model_name", "gpt-5"}}));
}

TEST(BuildInvoker, CredentialsLandUnderTheClassesCredentialKeywords) {
  struct Case {
    std::string model_id;
    Credentials credentials;
    Json expected_extra;
  };
  // Where a credential lands depends on provider and form. For openai a string becomes api_key and
  // an object is dropped. For google, a string ending in lowercase .json is a credentials path,
  // any other string is a key, and an object becomes credentials_info. datasaur tells keys from
  // secrets by DATASAUR_API_KEY_PREFIX. bedrock fills the missing secret with null, and portkey
  // keeps only provider and custom_host.
  const std::vector<Case> cases = {
      {"openai/gpt-5", "sk-1", {{"api_key", "sk-1"}}},
      {"openai/gpt-5", Json{{"api_key", "ignored"}}, Json::object()},
      {"google/gemini", "/keys/service.json", {{"credentials_path", "/keys/service.json"}}},
      {"google/gemini", "/keys/service.JSON", {{"api_key", "/keys/service.JSON"}}},
      {"google/gemini", Json{{"type", "service_account"}}, {{"credentials_info", {{"type", "service_account"}}}}},
      {"datasaur/https://d.example.com", std::string(DATASAUR_API_KEY_PREFIX) + "abc",
       {{"api_key", std::string(DATASAUR_API_KEY_PREFIX) + "abc"}}},
      {"datasaur/https://d.example.com", "jwe-shared-secret", {{"jwe_secret_or_config", "jwe-shared-secret"}}},
      {"bedrock/m", Json{{"access_key_id", "AKID"}}, {{"access_key_id", "AKID"}, {"secret_access_key", nullptr}}},
      {"portkey/m", Json{{"provider", "openai"}, {"custom_host", "https://h"}, {"other", 1}},
       {{"provider", "openai"}, {"custom_host", "https://h"}}},
  };
  for (const auto& entry : cases) {
    Json settings = built(entry.model_id, entry.credentials);
    // Path and name keys are removed so only the credential keys are compared.
    settings.erase("model_name");
    settings.erase("base_url");
    EXPECT_EQ(settings, entry.expected_extra) << entry.model_id;
  }

  // LangChain: merged into the given model keywords, credentials winning.
  Json langchain = built("langchain/pkg.Chat:m", Json{{"api_key", "k"}, {"timeout", 3}},
                         InvokerConfig{{"model_kwargs", Json{{"timeout", 1}, {"seed", 7}}}});
  // The credential timeout 3 overrides the config's 1, seed passes through, and api_key is added
  // inside model_kwargs.
  EXPECT_EQ(langchain["model_kwargs"], Json({{"timeout", 3}, {"seed", 7}, {"api_key", "k"}}));
}

TEST(BuildInvoker, TheCallersMapIsNeverWrittenSoNoKeyCarriesOver) {
  // The same map is reused across builds to show that neither credentials nor derived keys are
  // written back into it.
  InvokerConfig shared{{"model_kwargs", Json{{"seed", 7}}}, {"model_name", "replaced"}};
  Json first = built("langchain/pkg.Chat:m", Json{{"api_key", "first-key"}}, shared);
  // Built without credentials after a build that had them, the result has no api_key, and the id's
  // name m replaces the config's model_name.
  Json second = built("langchain/pkg.Chat:m", {}, shared);
  EXPECT_EQ(first["model_kwargs"]["api_key"], "first-key");
  EXPECT_EQ(second["model_kwargs"], Json({{"seed", 7}}));
  EXPECT_EQ(second["model_name"], "m");
  // The caller's map keeps exactly its two original entries and values.
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(*shared.at("model_name").json(), "replaced");
  EXPECT_EQ(shared.count("model_class_path"), 0u);

  EXPECT_EQ(built("openai/gpt-5", "k1", shared)["api_key"], "k1");
  EXPECT_FALSE(built("openai/gpt-5", {}, shared).contains("api_key"));
}

TEST(BuildInvoker, LogsSettingsBeforeCredentialsWithSecretsMaskedAtEveryDepth) {
  vorn_test::LogCapture logs;
  built("portkey/any-model", Json{{"portkey_api_key", "pk-from-credentials"}},
        InvokerConfig{{"api_key", "config-key"},
                      {"custom_host", "https://gw"},
                      {"aws_session_token", "top-level-token"},
                      {"model_kwargs", Json{{"headers", {{"Authorization", "Bearer x"}, {"X-Trace", "on"}}},
                                            {"list", Json::array({Json{{"client_secret", "s"}}})}}}});
  // A single INFO record is written. Neither portkey_api_key from the credentials nor the config's
  // api_key appears in it. Secret-looking keys are masked at every depth, including inside lists.
  // model_name from the id comes last.
  EXPECT_EQ(logs.messages(LogLevel::INFO, "vorn_rizurodez.utils.build_invoker"),
            std::vector<std::string>{
                "Building 'ProbeInvoker' with the following config:\n"
                "{'custom_host': 'https://gw', 'aws_session_token': '**********', 'model_kwargs': {'headers': "
                "{'Authorization': '**********', 'X-Trace': 'on'}, 'list': [{'client_secret': '**********'}]}, "
                "'model_name': 'any-model'}"});
}

TEST(BuildInvoker, RefusesAProviderOutsideTheTableListingItInOrder) {
  vorn_test::LogCapture logs;
  InvokerConfig config{{"model_name", "kept"}};
  // An unknown provider fails before anything is logged, and the message lists the table's
  // providers in table order.
  EXPECT_EQ(vorn_test::message_of([&] { built("cohere/embed", "k", config); }),
            "Invalid model provider: 'cohere'.\nValid providers include:\n- 'azure-openai'\n- 'bedrock'\n- "
            "'datasaur'\n- 'google'\n- 'langchain'\n- 'litellm'\n- 'openai'\n- 'portkey'\n- 'vozada'. Use one of the "
            "valid providers and retry.");
  // An unknown provider fails even when no credentials are given.
  EXPECT_THROW(built("nope/x"), std::exception);
  EXPECT_TRUE(logs.messages(LogLevel::INFO).empty());
}

}  // namespace
