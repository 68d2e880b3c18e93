// The LM invoker and request processor catalogs: environment references, credentials,
// configuration cells with object references, inline and selected prompts, and one
// catalog-built processor answering through the loopback Responses server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/fake_server.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/catalog.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::OpenAILMInvoker;
using vorn_test::ScopedEnv;
using namespace vorn_rizurodez::catalog;

// Builds a minimal invoker record with a raw credential and an empty config cell. Each key in
// extra overwrites or adds a column, so a test states only the columns it cares about. For
// example, invoker_record("a", {{"model_id", "x"}}) keeps credentials "raw:sk-test" but has
// model_id "x".
Json invoker_record(std::string name, Json extra = Json::object()) {
  Json record{{"name", std::move(name)}, {"model_id", "openai/gpt-5-nano"}, {"credentials", "raw:sk-test"}, {"config", ""}};
  for (const auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

// Reads back the api_key that the invoker passes to its client, through the test peer. The
// dynamic_cast to a reference throws std::bad_cast if the catalog built some other invoker type,
// and a missing key reads as an empty string.
std::string api_key_of(const std::shared_ptr<vorn_rizurodez::lm_invoker::BaseLMInvoker>& invoker) {
  return vorn_test::OpenAILMInvokerTestPeer(dynamic_cast<OpenAILMInvoker&>(*invoker)).client_kwargs().value("api_key", "");
}

// Each ${NAME} is replaced by its environment value every time it appears, and a variable set to
// an empty value contributes nothing.
TEST(LMInvokerCatalog, ModelIdPlaceholdersComeFromTheEnvironment) {
  ScopedEnv model("VR_TEST_MODEL", "gpt-5-mini");
  ScopedEnv empty("VR_TEST_EMPTY", "");
  auto catalog = LMInvokerCatalog::from_records(
      {invoker_record("a", {{"model_id", "openai/${VR_TEST_MODEL}${VR_TEST_EMPTY}-${VR_TEST_MODEL}"}})});
  // Traced: "openai/" + "gpt-5-mini" + "" + "-" + "gpt-5-mini" gives the expected id.
  EXPECT_EQ(catalog["a"]->model_id(), "openai/gpt-5-mini-gpt-5-mini");

  // A ScopedEnv given std::nullopt keeps the variable absent while the guard lives, so the lookups
  // below find nothing.
  ScopedEnv unset_one("VR_TEST_UNSET_ONE", std::nullopt);
  ScopedEnv unset_two("VR_TEST_UNSET_TWO", std::nullopt);
  // All missing names are gathered before the failure and listed once each, in first-seen order,
  // even though VR_TEST_UNSET_ONE appears twice.
  EXPECT_EQ(vorn_test::message_of([] {
              LMInvokerCatalog::_load_model_id(
                  Json{{"model_id", "openai/${VR_TEST_UNSET_ONE}/${VR_TEST_UNSET_TWO}/${VR_TEST_UNSET_ONE}"}});
            }),
            "Missing environment variable(s): VR_TEST_UNSET_ONE, VR_TEST_UNSET_TWO. Set them in the environment and "
            "retry.");
  // An opening ${ with no closing brace is not treated as a placeholder, so the text passes
  // through unchanged instead of failing.
  EXPECT_EQ(LMInvokerCatalog::_load_model_id(Json{{"model_id", "openai/${unclosed"}}), "openai/${unclosed");
}

TEST(LMInvokerCatalog, CredentialCellsResolveWithoutShowingValues) {
  ScopedEnv key("VR_TEST_KEY", "secret-from-env");
  ScopedEnv unset("VR_TEST_ABSENT", std::nullopt);
  // Making a variable with this exact name absent sends the unprefixed cell of that name into the
  // "not set" refusal below.
  ScopedEnv pasted("AIzaSyPastedKey123", std::nullopt);
  vorn_test::LogCapture logs;

  // Returns the text form of the loaded credentials, or a marker when they resolve to none or to a
  // field mapping.
  const auto text_of = [](Json cell) {
    auto credentials = LMInvokerCatalog::_load_credentials(Json{{"credentials", cell}});
    return credentials.text() ? *credentials.text() : std::string("<not text>");
  };
  // raw: keeps everything after the prefix verbatim, including an empty value and text that itself
  // looks like another prefix.
  EXPECT_EQ(text_of("raw:abc"), "abc");
  EXPECT_EQ(text_of("raw:"), "");
  EXPECT_EQ(text_of("raw:env:X"), "env:X");
  EXPECT_EQ(text_of("env:VR_TEST_KEY"), "secret-from-env");
  // The prefixed forms log no warning. Only the unprefixed form below does.
  EXPECT_TRUE(logs.messages(LogLevel::WARNING).empty());
  EXPECT_EQ(text_of("VR_TEST_KEY"), "secret-from-env");  // the older form warns
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "LMInvokerCatalog"),
            std::vector<std::string>{
                "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required."});
  // An empty string, JSON null, the text "nan" and a floating NaN all count as a blank cell and
  // give no credentials.
  for (Json empty : {Json(""), Json(nullptr), Json("nan"), Json(std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_TRUE(LMInvokerCatalog::_load_credentials(Json{{"credentials", empty}}).is_none()) << empty.dump();
  }
  // A cell holding JSON object text becomes a field mapping, and each field value is resolved
  // through its own prefix.
  auto mapping = LMInvokerCatalog::_load_credentials(
      Json{{"credentials", R"({"access_key_id": "env:VR_TEST_KEY", "secret_access_key": "raw:s3"})"}});
  ASSERT_NE(mapping.fields(), nullptr);
  EXPECT_EQ(*mapping.fields(), Json({{"access_key_id", "secret-from-env"}, {"secret_access_key", "s3"}}));
  // "{}" yields an empty mapping, not none, so an empty object is distinct from a blank cell.
  EXPECT_EQ(*LMInvokerCatalog::_load_credentials(Json{{"credentials", "{}"}}).fields(), Json::object());

  struct Refusal {
    Json cell;
    std::string message;
  };
  // JSON text that parses to an array or to a quoted string is neither form that credentials
  // accept. The two unprefixed cells get different messages: the hyphenated one is refused for
  // lacking a prefix, and the other is reported as a variable that is not set.
  const std::vector<Refusal> refusals = {
      {"env:VR_TEST_ABSENT", "Missing environment variable(s): VR_TEST_ABSENT. Set them in the environment and retry."},
      {"[1, 2]", "Invalid credentials format. Provide credentials as a string or a dictionary and retry."},
      {"\"quoted\"", "Invalid credentials format. Provide credentials as a string or a dictionary and retry."},
      {"sk-proj-PASTED-KEY",
       "A credentials value must start with \"env:\" (the name of an environment variable) or \"raw:\" (the value "
       "itself). Add the prefix and retry."},
      {"AIzaSyPastedKey123",
       "The environment variable named by a credentials value without prefix is not set. Set it, or write the value "
       "as \"env:<variable>\" or \"raw:<value>\", and retry."},
  };
  for (const auto& refusal : refusals) {
    const std::string message =
        vorn_test::message_of([&] { LMInvokerCatalog::_load_credentials(Json{{"credentials", refusal.cell}}); });
    EXPECT_EQ(message, refusal.message) << refusal.cell.dump();
  }
  // No log record may contain a resolved secret or any part of a refused cell, so messages never
  // echo credential values.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("secret-from-env"), std::string::npos);
    EXPECT_EQ(record.message.find("PASTED"), std::string::npos);
  }
}

TEST(LMInvokerCatalog, ConfigCellsResolveObjectReferences) {
  vorn_core::RetryConfig retry{.max_retries = 4, .timeout = 9.0};
  // Objects maps names to either C++ objects or JSON values, which "obj:name" strings in a config
  // cell are replaced with.
  Objects objects{{"retry", vorn_rizurodez::utils::KwargValue::object(retry)},
                  {"effort", Json("high")},
                  {"nothing", Json(nullptr)}};
  // References are resolved at any depth, including inside nested objects. The prefix is matched
  // case-sensitively, so "OBJ:retry" stays plain text, and a reference to a JSON null yields null.
  auto config = LMInvokerCatalog::_load_config(
      Json{{"name", "a"},
           {"config", R"({"retry_config": "obj:retry", "thinking": {"enabled": true, "kwargs": {"effort": "obj:effort"}},
                         "note": "OBJ:retry", "empty": "obj:nothing"})"}},
      &objects);
  // A C++ object comes through typed, as a RetryConfig, not as JSON.
  ASSERT_NE(config.at("retry_config").object_if<vorn_core::RetryConfig>(), nullptr);
  EXPECT_EQ(config.at("retry_config").object_if<vorn_core::RetryConfig>()->max_retries, 4);
  EXPECT_EQ(*config.at("thinking").json(), Json({{"enabled", true}, {"kwargs", {{"effort", "high"}}}}));
  EXPECT_EQ(*config.at("note").json(), "OBJ:retry");
  EXPECT_TRUE(config.at("empty").json()->is_null());

  // Missing references are collected in traversal order with duplicates kept, and an empty name is
  // shown as <empty>. The "obj:retry" array element resolves fine and is not listed.
  EXPECT_EQ(vorn_test::message_of([&] {
              LMInvokerCatalog::_load_config(
                  Json{{"config", Json{{"a", "obj:gone"}, {"b", Json::array({"obj:retry", Json{{"c", "obj:"}}})},
                                       {"d", "obj:gone"}}}},
                  &objects);
            }),
            "Missing object reference(s): gone, <empty>, gone. Define the missing objects in the catalog and retry.");
  // Without an objects map, any reference is an error.
  EXPECT_THROW(LMInvokerCatalog::_load_config(Json{{"config", R"({"a": "obj:x"})"}}, nullptr), RizurodezValueError);
  EXPECT_TRUE(LMInvokerCatalog::_load_config(Json{{"config", ""}}).empty());
  // A cell that holds text which is no JSON object is refused, naming the column and record.
  EXPECT_EQ(vorn_test::message_of([] { LMInvokerCatalog::_load_config(Json{{"name", "r1"}, {"config", "{retry: 2"}}); }),
            "The 'config' cell of record 'r1' is not valid JSON. Fix the cell and retry.");
  // Text that parses but is not an object, such as "[1]", is refused as well.
  EXPECT_THROW(LMInvokerCatalog::_load_config(Json{{"name", "r1"}, {"config", "[1]"}}), RizurodezValueError);
}

TEST(LMInvokerCatalog, RecordsBuildInvokersWithInlineOrNamedPrompts) {
  vorn_test::LogCapture logs;
  // The name "renamed" appears twice, and the second record carries no prompt_builder_name.
  auto catalog = LMInvokerCatalog::from_records({
      invoker_record("inline", {{"system_template", "Be brief."}, {"user_template", "{query}"}}),
      invoker_record("named", {{"prompt_builder_name", "shared"}, {"note", 1}}),
      invoker_record("bare", {{"config", R"({"retry_config": {"max_retries": 5}})"}}),
      invoker_record("renamed", {{"prompt_builder_name", "old"}}),
      invoker_record("renamed"),
  });
  // The duplicate name collapses to one entry, so five records give four components.
  EXPECT_EQ(catalog.components().size(), 4u);
  // Inline templates build a prompt builder at once. A named prompt leaves the builder null until
  // apply_prompt_selection attaches it.
  EXPECT_NE(catalog["inline"]->prompt().prompt_builder, nullptr);
  EXPECT_EQ(catalog["named"]->prompt().prompt_builder, nullptr);
  // A nested object in the config cell sets the retry configuration directly, without an object
  // reference.
  EXPECT_EQ(catalog["bare"]->retry_config().max_retries, 5);
  EXPECT_EQ(api_key_of(catalog["bare"]), "sk-test");
  // The later record replaced the whole entry, its prompt reference too.
  EXPECT_EQ(catalog.prompt_builder_names(), (LMInvokerCatalog::PromptBuilderNames{{"named", "shared"}}));
  // Unknown columns are logged and ignored, not refused.
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Ignoring extra columns: note"));

  // Parsable prompt_builder_kwargs count as inline prompt input, so they conflict with a
  // prompt_builder_name.
  EXPECT_EQ(vorn_test::message_of([] {
              LMInvokerCatalog::from_records(
                  {invoker_record("both", {{"prompt_builder_name", "x"}, {"prompt_builder_kwargs", R"({"use_jinja": true})"}})});
            }),
            "Invoker record 'both' cannot combine prompt_builder_name with inline prompt input. Use only one of them and "
            "retry.");
  // Unparsable settings count as none, so they do not conflict.
  EXPECT_NO_THROW(LMInvokerCatalog::from_records(
      {invoker_record("ok", {{"prompt_builder_name", "x"}, {"prompt_builder_kwargs", "{oops"}})}));
  // A record without a config column and with blank credentials is refused with a value error.
  EXPECT_THROW(LMInvokerCatalog::from_records({Json{{"name", "a"}, {"model_id", "openai/m"}, {"credentials", ""}}}),
               RizurodezValueError);
}

// Precedence runs from the record's own prompt_builder_name, to an exact model id rule, to a
// provider rule, to the default. Invokers with inline templates keep the builder they already
// have.
TEST(LMInvokerCatalog, PromptSelectionByRecordModelProviderAndDefault) {
  auto prompts = PromptBuilderCatalog::from_records({
      Json{{"name", "record"}, {"system", ""}, {"user", "record {q}"}, {"kwargs", ""}},
      Json{{"name", "model"}, {"system", ""}, {"user", "model {q}"}, {"kwargs", ""}},
      Json{{"name", "provider"}, {"system", ""}, {"user", "provider {q}"}, {"kwargs", ""}},
      Json{{"name", "fallback"}, {"system", ""}, {"user", "fallback {q}"}, {"kwargs", ""}},
  });
  // by_record shares the model id of the model rule, which shows that the record's own name wins.
  // default uses a provider that no rule names.
  auto catalog = LMInvokerCatalog::from_records({
      invoker_record("by_record", {{"prompt_builder_name", "record"}, {"model_id", "openai/gpt-5-mini"}}),
      invoker_record("by_model", {{"model_id", "openai/gpt-5-mini"}}),
      invoker_record("by_provider", {{"model_id", "openai/gpt-5"}}),
      invoker_record("inline", {{"user_template", "own {q}"}}),
      invoker_record("default", {{"model_id", "anthropic/claude-x"}}),
  });
  const auto inline_builder = catalog["inline"]->prompt().prompt_builder;
  const Json rules{{"model_id_prompt_names", {{"openai/gpt-5-mini", "model"}}},
                   {"provider_prompt_names", {{"openai", "provider"}}},
                   {"default_prompt_name", "fallback"}};

  // Names are all checked first: a missing one attaches nothing.
  EXPECT_EQ(vorn_test::message_of([&] {
              // Names in the rules are checked even when no invoker uses them, as with x/unused.
              // They are listed in sorted order, not in the order the rules give them.
              catalog.apply_prompt_selection(prompts, Json{{"model_id_prompt_names", {{"x/unused", "zeta"}}},
                                                           {"default_prompt_name", "Alpha"}});
            }),
            "Missing prompt builder names: ['Alpha', 'zeta']. Define the prompt builders in the catalog and retry.");
  // After the failed check, by_model still has no builder.
  EXPECT_EQ(catalog["by_model"]->prompt().prompt_builder, nullptr);

  catalog.apply_prompt_selection(prompts, rules);
  // Raw pointers are compared, so each invoker must hold the catalog's own builder object.
  const auto builder_of = [&](const std::string& name) { return catalog[name]->prompt().prompt_builder.get(); };
  EXPECT_EQ(builder_of("by_record"), prompts["record"].get());
  EXPECT_EQ(builder_of("by_model"), prompts["model"].get());
  EXPECT_EQ(builder_of("by_provider"), prompts["provider"].get());
  EXPECT_EQ(builder_of("default"), prompts["fallback"].get());
  EXPECT_EQ(catalog["inline"]->prompt().prompt_builder, inline_builder);
}

TEST(LMRequestProcessorCatalog, BuildsProcessorsThatAnswerThroughTheLoopbackServer) {
  vorn_test::FakeServer server;
  // The loopback server answers every POST to /v1/responses with the text fixture.
  server.on("POST", "/v1/responses",
            vorn_test::FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));
  ScopedEnv key("VR_TEST_PROCESSOR_KEY", "processor-key");
  Objects objects{{"temperature", Json(0.25)}};
  // The model id carries the fake server's URL before the model name, so the processor's requests
  // reach the loopback server.
  auto catalog = LMRequestProcessorCatalog::from_records(
      {Json{{"name", "story"},
            {"model_id", "openai/" + server.url("/v1") + ":gpt-test"},
            {"credentials", "env:VR_TEST_PROCESSOR_KEY"},
            {"config", R"({"default_hyperparameters": {"temperature": "obj:temperature"}})"},
            {"system_template", "You tell stories."},
            {"user_template", "A story about {topic} in {language}."},
            {"prompt_builder_kwargs", R"({"key_defaults": {"language": "French"}})"}}},
      &objects);
  // {topic} comes from the input, and {language} falls back to the key_defaults in
  // prompt_builder_kwargs.
  auto output = vorn_test::run(catalog["story"]->process(Json{{"topic", "a unicorn"}}));
  EXPECT_FALSE(output.text().empty());
  const auto sent = server.last_request();
  // The bearer token comes from the env: credential, and the temperature comes from the obj:
  // reference in default_hyperparameters.
  EXPECT_EQ(sent.header("authorization"), "Bearer processor-key");
  EXPECT_EQ(sent.json()["temperature"], 0.25);
  EXPECT_NE(sent.body.find("A story about a unicorn in French."), std::string::npos);

  // The record is broken in several ways. The checks below show that the model id's missing
  // variable is reported before the empty templates are.
  const Json templateless{{"name", "x"},           {"model_id", "openai/${VR_TEST_NOT_SET}"},
                          {"credentials", ""},     {"config", ""},
                          {"system_template", ""}, {"user_template", ""},
                          {"prompt_builder_kwargs", "null"}};
  ScopedEnv unset("VR_TEST_NOT_SET", std::nullopt);
  EXPECT_TRUE(vorn_test::message_of([&] { LMRequestProcessorCatalog::from_records({templateless}); })
                  .starts_with("Missing environment variable(s): VR_TEST_NOT_SET."));
  Json no_template = templateless;
  no_template["model_id"] = "openai/gpt-5-nano";
  // Once the model id is valid, the absence of both templates is the next refusal.
  EXPECT_TRUE(vorn_test::message_of([&] { LMRequestProcessorCatalog::from_records({no_template}); })
                  .starts_with("At least one of `system_template` or `user_template` must be provided."));
  Json bad_settings = no_template;
  bad_settings["user_template"] = "{q}";
  // Settings that parse to a non-empty array give a type error, while the empty array "[]" is
  // accepted and builds the processor.
  bad_settings["prompt_builder_kwargs"] = "[1]";
  EXPECT_THROW(LMRequestProcessorCatalog::from_records({bad_settings}), vorn_rizurodez::exceptions::RizurodezTypeError);
  bad_settings["prompt_builder_kwargs"] = "[]";
  EXPECT_EQ(LMRequestProcessorCatalog::from_records({bad_settings}).components().size(), 1u);
}

}  // namespace
