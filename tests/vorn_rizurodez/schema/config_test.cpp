/*
 * Tests the schema configuration records. ClientConfig requires the persistent lifecycle when an
 * HTTP client or ClientManager is injected, keeps those pointers as given, and compares and hashes
 * by object identity. client_config_from_json accepts only a lower-case lifecycle.
 * AutoUploadConfig, ThinkingConfig and TruncationConfig are checked for defaults, lower bounds and
 * how their JSON readers treat unknown keys. PromptSelectionConfig is checked for stripping prompt
 * names and for looking them up by model id, then provider, then default.
 */
#include <unordered_map>

#include <gtest/gtest.h>

#include "vorn_rizurodez/client_management/client_manager.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

using client_management::ClientManager;
using exceptions::RizurodezValueError;

// This is the exact text create must raise for an ephemeral config that carries a client or
// manager; it is compared in full, so any change of wording fails the test.
const std::string kOwnershipMessage =
    "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; an "
    "ephemeral client config would close a client it does not own. Use a persistent client lifecycle for a shared "
    "client.";

// Any object the caller built; the config keeps the pointer and never looks inside.
std::shared_ptr<vorn_net::HttpClient> some_http_client() {
  // Static, so the address the returned pointer refers to stays valid for the whole run.
  static int placeholder = 0;
  // The aliasing constructor over an empty shared_ptr<void> gives a non-null pointer that owns
  // nothing, so no deleter ever runs on it.
  return std::shared_ptr<vorn_net::HttpClient>(std::shared_ptr<void>(), reinterpret_cast<vorn_net::HttpClient*>(&placeholder));
}

TEST(ClientConfig, InjectedClientOrManagerRequiresThePersistentLifecycle) {
  const auto manager = std::make_shared<ClientManager>();
  const auto http_client = some_http_client();
  struct Case {
    ClientLifecycle lifecycle;
    bool with_client;
    bool with_manager;
    bool valid;
  };
  // Among the ephemeral rows only the one with neither client nor manager is valid, while
  // PERSISTENT accepts every combination.
  const Case cases[] = {
      {ClientLifecycle::EPHEMERAL, false, false, true},  {ClientLifecycle::EPHEMERAL, true, false, false},
      {ClientLifecycle::EPHEMERAL, true, true, false},   {ClientLifecycle::EPHEMERAL, false, true, false},
      {ClientLifecycle::PERSISTENT, false, false, true}, {ClientLifecycle::PERSISTENT, true, false, true},
      {ClientLifecycle::PERSISTENT, false, true, true},  {ClientLifecycle::PERSISTENT, true, true, true},
  };
  for (const auto& c : cases) {
    ClientConfig::Options options{.lifecycle = c.lifecycle,
                                  .http_client = c.with_client ? http_client : nullptr,
                                  .manager = c.with_manager ? manager : nullptr};
    if (c.valid) {
      const auto config = ClientConfig::create(options);
      EXPECT_EQ(config->manager(), options.manager);  // the very object
      EXPECT_EQ(config->http_client(), options.http_client);
    } else {
      try {
        ClientConfig::create(options);
        ADD_FAILURE() << "accepted an ephemeral config with an injected client";
      } catch (const RizurodezValueError& error) {
        EXPECT_EQ(error.message(), kOwnershipMessage);
      }
    }
  }
  // A default-constructed config is ephemeral with no client or manager, the one ephemeral case
  // the ownership check allows.
  const ClientConfig defaults;
  EXPECT_EQ(defaults.lifecycle(), ClientLifecycle::EPHEMERAL);
  EXPECT_FALSE(defaults.http_client());
  EXPECT_FALSE(defaults.manager());
}

TEST(ClientConfig, EqualityAndHashFollowIdentity) {
  const auto manager = std::make_shared<ClientManager>();
  const auto first = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  const auto second = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  // Built from first's own options, rebuilt still compares unequal, because equality follows
  // identity rather than field contents.
  const auto rebuilt = ClientConfig::create(first->options());
  EXPECT_EQ(*first, *first);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, *rebuilt);
  EXPECT_EQ(first->hash(), first->hash());

  // The map stores references and uses ClientConfig's hash and equality, so two configs with
  // identical options still take two slots.
  std::unordered_map<std::reference_wrapper<const ClientConfig>, int, std::hash<ClientConfig>, std::equal_to<ClientConfig>>
      by_config;
  by_config.emplace(*first, 1);
  by_config.emplace(*second, 2);
  EXPECT_EQ(by_config.size(), 2u);
  EXPECT_EQ(by_config.at(*first), 1);
}

TEST(ClientConfig, JsonGivesTheLifecycleAndRefusesLiveObjectsAndUnknownKeys) {
  EXPECT_EQ(client_config_from_json(Json::parse(R"({"lifecycle":"persistent"})"))->lifecycle(),
            ClientLifecycle::PERSISTENT);
  // Lifecycle names are read case-sensitively: "PERSISTENT" is refused while "persistent" is
  // accepted.
  EXPECT_THROW(client_config_from_json(Json::parse(R"({"lifecycle":"PERSISTENT"})")), ValidationError);
  // A misspelled key is refused rather than ignored.
  EXPECT_THROW(client_config_from_json(Json::parse(R"({"lifecycel":"persistent"})")), ValidationError);
  // An http_client key is refused even when given as an empty object.
  EXPECT_THROW(client_config_from_json(Json::parse(R"({"http_client":{}})")), ValidationError);
}

TEST(ConfigRecords, DefaultsAndBounds) {
  const AutoUploadConfig uploads;
  EXPECT_TRUE(uploads.enabled);
  EXPECT_EQ(uploads.max_concurrency, 8);
  // max_concurrency must be at least 1: 0 throws and 1 is kept.
  EXPECT_THROW(AutoUploadConfig({.max_concurrency = 0}), ValidationError);
  EXPECT_EQ(AutoUploadConfig({.max_concurrency = 1}).max_concurrency, 1);
  // Unlike ThinkingConfig, the AutoUploadConfig JSON reader drops unknown keys instead of refusing
  // them.
  EXPECT_EQ(Json::parse(R"({"max_concurrency":2,"unknown":true})").get<AutoUploadConfig>(),
            AutoUploadConfig({.max_concurrency = 2}));

  ThinkingConfig first;
  const ThinkingConfig second;
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.effort);
  // Writing into first's kwargs leaves second's empty, so each instance has its own JSON object.
  first.kwargs["budget"] = 10;
  EXPECT_EQ(second.kwargs, Json::object());
  // An empty effort is refused but a single space is kept as is, so the check is for emptiness,
  // not whitespace.
  EXPECT_THROW(ThinkingConfig({.effort = ""}), ValidationError);
  EXPECT_EQ(ThinkingConfig({.effort = " "}).effort, " ");
  EXPECT_THROW(Json::parse(R"({"effort":"low","unknown":1})").get<ThinkingConfig>(), ValidationError);
  EXPECT_EQ(Json::parse(R"({"effort":"low"})").get<ThinkingConfig>().effort, "low");

  // max_length has no default and must be positive; truncate_side defaults to RIGHT but may be
  // nullopt, and then keeps_end is false.
  EXPECT_THROW(TruncationConfig({}), ValidationError);  // max_length left out
  EXPECT_THROW(TruncationConfig({.max_length = 0}), ValidationError);
  EXPECT_EQ(TruncationConfig({.max_length = 5}).truncate_side, TruncateSide::RIGHT);
  EXPECT_EQ(TruncationConfig({.max_length = 5, .truncate_side = std::nullopt}).truncate_side, std::nullopt);
  EXPECT_FALSE(TruncationConfig({.max_length = 5, .truncate_side = std::nullopt}).keeps_end());
  // From JSON, truncate_side takes the upper-case name: "LEFT" is read, "left" throws, and
  // max_length stays required.
  EXPECT_EQ(truncation_config_from_json(Json::parse(R"({"max_length":3,"truncate_side":"LEFT"})")).truncate_side,
            TruncateSide::LEFT);
  EXPECT_THROW(truncation_config_from_json(Json::parse(R"({"max_length":3,"truncate_side":"left"})")), ValidationError);
  EXPECT_THROW(truncation_config_from_json(Json::parse(R"({"truncate_side":"LEFT"})")), ValidationError);
}

TEST(PromptSelectionConfig, NamesAreStrippedAndProvidersChecked) {
  // Construction strips the surrounding whitespace of every prompt name, the default included.
  const PromptSelectionConfig config({.model_id_prompt_names = {{" openai/gpt-5 ", "  by-id "}},
                                      .provider_prompt_names = {{ModelProvider::OPENAI, "by-provider\n"}},
                                      .default_prompt_name = "\u3000fallback"});
  EXPECT_EQ(config.model_id_prompt_names.at(" openai/gpt-5 "), "by-id");  // keys kept as given
  EXPECT_EQ(config.provider_prompt_names.at(ModelProvider::OPENAI), "by-provider");
  EXPECT_EQ(config.default_prompt_name, "fallback");

  // Lookup tries an exact model id first, then the provider, then the default; the id must match
  // the unstripped key.
  EXPECT_EQ(config.prompt_name_for(" openai/gpt-5 ", ModelProvider::OPENAI), "by-id");
  EXPECT_EQ(config.prompt_name_for("openai/gpt-4o", ModelProvider::OPENAI), "by-provider");
  EXPECT_EQ(config.prompt_name_for("google/gemini", ModelProvider::GOOGLE), "fallback");
  // With nothing configured, lookup yields nullopt rather than an empty name.
  EXPECT_EQ(PromptSelectionConfig().prompt_name_for("x/y", ModelProvider::GOOGLE), std::nullopt);

  // A name that is empty or only whitespace after stripping is refused wherever it appears.
  EXPECT_THROW(PromptSelectionConfig({.default_prompt_name = " \t"}), ValidationError);
  EXPECT_THROW(PromptSelectionConfig({.model_id_prompt_names = {{"a/b", ""}}}), ValidationError);
  EXPECT_THROW(PromptSelectionConfig({.provider_prompt_names = {{ModelProvider::XAI, "  "}}}), ValidationError);

  const auto read = Json::parse(R"({"provider_prompt_names":{"openai":" x "}})").get<PromptSelectionConfig>();
  EXPECT_EQ(read.provider_prompt_names.at(ModelProvider::OPENAI), "x");
  // Provider keys in JSON must be the lower-case name: "openai" is read, "OpenAI" throws.
  EXPECT_THROW(Json::parse(R"({"provider_prompt_names":{"OpenAI":"x"}})").get<PromptSelectionConfig>(), ValidationError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
