// Construction of the Datasaur invoker: which credential wins, the AgentKit configuration
// record and its key sizes, the client options, the derived key, and the refusals.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/datasaur_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using vorn_test::DatasaurLMInvokerTestPeer;
using Peer = DatasaurLMInvokerTestPeer;

// The trailing slash is kept. The tests expect this exact string as the client base_url and in
// model_id after "datasaur/".
constexpr const char* BASE_URL = "https://deployment.datasaur.ai/api/deployment/team-7/deployment-42/";

// Builds a config record whose alg and enc default to "dir" and "A256GCM", the same defaults the
// record itself reports.
DatasaurJWEConfig jwe(std::string secret, std::string alg = "dir", std::string enc = "A256GCM") {
  return DatasaurJWEConfig({.secret = vorn_core::SecretString(std::move(secret)), .alg = std::move(alg), .enc = std::move(enc)});
}

// Each case shows which credential selects the interface. Any nonempty JWE secret, map, record or
// JSON string selects AgentKit, and then the environment is not read. Otherwise the given key, or
// DATASAUR_API_KEY when no key is given, goes to the client.
TEST(DatasaurConstruction, CredentialsChooseTheInterface) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<DatasaurLMInvoker::JWESecretOrConfig> jwe;
    std::optional<std::string> env;
    bool agentkit;
    std::string client_key;  // Deployment API mode: the key in the client options
  };
  const Case cases[] = {
      {"key given", "dk-1", std::nullopt, std::nullopt, false, "dk-1"},
      {"key and empty secret", "dk-1", std::string(), std::nullopt, false, "dk-1"},
      {"key from the environment", std::nullopt, std::nullopt, "dk-env", false, "dk-env"},
      {"given key wins over the environment", "dk-1", std::nullopt, "dk-env", false, "dk-1"},
      {"empty key and a secret", std::string(), std::string("s3cret"), std::nullopt, true, ""},
      {"secret with the variable set: the environment is not read", std::nullopt, std::string("s3cret"), "dk-env", true, ""},
      {"a map", std::nullopt, Json{{"secret", "s3cret"}, {"issuer", "team"}}, std::nullopt, true, ""},
      {"a record", std::nullopt, jwe("s3cret"), std::nullopt, true, ""},
      {"a secret as JSON text", std::nullopt, Json("s3cret"), std::nullopt, true, ""},
      {"an empty JSON text counts as absent", "dk-1", Json(""), std::nullopt, false, "dk-1"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // The case's value is set for DATASAUR_API_KEY, or the variable is cleared when the value is
    // nullptr, before the invoker is built.
    vorn_test::ScopedEnv env("DATASAUR_API_KEY", test_case.env ? test_case.env->c_str() : nullptr);
    auto invoker = DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = test_case.api_key,
                                              .jwe_secret_or_config = test_case.jwe});
    // jwe_config() holds a value exactly in AgentKit mode.
    EXPECT_EQ(invoker->jwe_config().has_value(), test_case.agentkit);
    // In AgentKit mode the client options carry no api_key, since each call sends a fresh token as
    // the key.
    EXPECT_EQ(invoker->client_kwargs().contains("api_key"), !test_case.agentkit);
    if (!test_case.agentkit) {
      EXPECT_EQ(invoker->client_kwargs()["api_key"], test_case.client_key);
    }
    EXPECT_EQ(invoker->client_kwargs()["base_url"], BASE_URL);
    // max_retries is 0 in every mode; the refusal in ClientOptions states that retries belong to
    // the invoker.
    EXPECT_EQ(invoker->client_kwargs()["max_retries"], 0);
    EXPECT_EQ(invoker->model_id(), std::string("datasaur/") + BASE_URL);
    // No model name is ever derived; model_id carries the base URL instead.
    EXPECT_EQ(invoker->model_name(), "");
  }
}

// A key next to any secret is refused, even when the secret is a map. Without a key, a secret or a
// nonempty variable, credentials are missing; an empty variable counts as unset.
TEST(DatasaurConstruction, RefusesConflictingOrMissingCredentials) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<DatasaurLMInvoker::JWESecretOrConfig> jwe;
    const char* env;
    std::string message;
  };
  const std::string both = "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.";
  const std::string missing =
      "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
      "`DATASAUR_API_KEY` environment variable.";
  const Case cases[] = {
      {"both", "dk-1", std::string("s3cret"), nullptr, both},
      {"both, the secret as a map", "dk-1", Json{{"secret", "s3cret"}}, nullptr, both},
      {"neither", std::nullopt, std::nullopt, nullptr, missing},
      {"the variable empty", std::nullopt, std::nullopt, "", missing},
      {"an empty map still becomes a record, which lacks its secret", "dk-1", Json::object(), nullptr,
       "Invalid JWE configuration: `secret` is required. Fix the JWE configuration and retry."},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A null env value here means the variable is cleared, so a value left by an outer shell
    // cannot supply a key.
    vorn_test::ScopedEnv env("DATASAUR_API_KEY", test_case.env);
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
                DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = test_case.api_key,
                                           .jwe_secret_or_config = test_case.jwe});
              }),
              test_case.message);
  }
}

// For "dir" the key length follows enc: A128GCM 16, A192GCM 24, A128CBC-HS256 32 (a MAC half plus
// an encryption half), A256CBC-HS512 64. For key wrap it follows alg: A256KW 32, A192KW 24,
// A128GCMKW 16, whatever enc is.
TEST(DatasaurJWEConfigRecord, DefaultsAndKeyLengths) {
  const auto defaults = jwe("s");
  EXPECT_EQ(defaults.alg(), "dir");
  EXPECT_EQ(defaults.enc(), "A256GCM");
  EXPECT_EQ(defaults.issuer(), "agentkit");
  EXPECT_EQ(defaults.expires_in_seconds(), 3600);
  // claims default to an empty object, so the payload holds only the computed claims.
  EXPECT_EQ(defaults.claims(), Json::object());
  struct Case {
    const char* alg;
    const char* enc;
    std::size_t key_len;
  };
  const Case cases[] = {
      {"dir", "A128GCM", 16},        {"dir", "A192GCM", 24},       {"dir", "A128CBC-HS256", 32},
      {"dir", "A256CBC-HS512", 64},  {"A256KW", "A128GCM", 32},    {"A192KW", "A256GCM", 24},
      {"A128GCMKW", "A256CBC-HS512", 16},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::string(test_case.alg) + " " + test_case.enc);
    EXPECT_EQ(jwe("s", test_case.alg, test_case.enc).key_len(), test_case.key_len);
  }
}

// Each malformed field is refused when the invoker is built, with a RizurodezValueError naming the
// field. alg and enc names are matched case-sensitively, so "DIR" is unsupported.
TEST(DatasaurJWEConfigRecord, MalformedConfigurationsFailAtConstruction) {
  struct Case {
    const char* name;
    Json fields;
    std::string message;
  };
  const Case cases[] = {
      {"a key-wrap name as content encryption", {{"secret", "s"}, {"alg", "dir"}, {"enc", "A128KW"}},
       "Unsupported JWE configuration: alg='dir', enc='A128KW'. Use a supported JWE algorithm and encryption and retry."},
      {"alg in capitals", {{"secret", "s"}, {"alg", "DIR"}},
       "Unsupported JWE configuration: alg='DIR', enc='A256GCM'. Use a supported JWE algorithm and encryption and retry."},
      // A bad `enc` fails here for a key wrap too, not at every call.
      {"key wrap with an unknown enc", {{"secret", "s"}, {"alg", "A192KW"}, {"enc", "A999"}},
       "Unsupported JWE configuration: alg='A192KW', enc='A999'. Use a supported JWE algorithm and encryption and retry."},
      {"no secret", {{"issuer", "x"}}, "Invalid JWE configuration: `secret` is required. Fix the JWE configuration and retry."},
      {"empty secret", {{"secret", ""}},
       "Invalid JWE configuration: `secret` must not be empty. Fix the JWE configuration and retry."},
      {"lifetime 0", {{"secret", "s"}, {"expires_in_seconds", 0}},
       "Invalid JWE configuration: `expires_in_seconds` must be greater than 0. Fix the JWE configuration and retry."},
      {"lifetime as text", {{"secret", "s"}, {"expires_in_seconds", "60"}},
       "Invalid JWE configuration: `expires_in_seconds` must be an integer. Fix the JWE configuration and retry."},
      {"claims as a list", {{"secret", "s"}, {"claims", Json::array()}},
       "Invalid JWE configuration: `claims` must be a mapping. Fix the JWE configuration and retry."},
      {"issuer as a number", {{"secret", "s"}, {"issuer", 7}},
       "Invalid JWE configuration: `issuer` must be a string. Fix the JWE configuration and retry."},
  };
  // The fields are passed as a raw map, so the record is validated during invoker construction,
  // not by the test.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                  [&] { DatasaurLMInvoker::create({.base_url = BASE_URL, .jwe_secret_or_config = test_case.fields}); }),
              test_case.message);
  }
  // Unknown entries are ignored.
  EXPECT_EQ(DatasaurJWEConfig::model_validate({{"secret", "s"}, {"audience", "x"}}).key_len(), 32u);
}

// to_string masks the secret and prints the other fields in full. Logs written while the invoker
// is built must not contain the secret either.
TEST(DatasaurJWEConfigRecord, SecretNeverShows) {
  const auto config = DatasaurJWEConfig::model_validate({{"secret", "hunter2-secret"}, {"claims", {{"sub", "u"}}}});
  EXPECT_EQ(config.to_string(),
            "DatasaurJWEConfig(secret=SecretString('**********'), claims={'sub': 'u'}, issuer='agentkit', "
            "expires_in_seconds=3600, alg='dir', enc='A256GCM')");
  // LogCapture collects the log records emitted while it is alive, at every level.
  vorn_test::LogCapture logs;
  // "hunter2" is 7 bytes against the default 32-byte A256GCM key, so it will be zero-padded and a
  // warning is due.
  auto invoker = DatasaurLMInvoker::create({.base_url = BASE_URL, .jwe_secret_or_config = std::string("hunter2")});
  // A 7-byte secret for a 32-byte key: one warning at construction, without the secret.
  const auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
  // Exactly one warning is expected: the short secret is reported once, at construction.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("shorter than the 32-byte key"), std::string::npos);
  // Every record, at any level, is searched for the raw secret.
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("hunter2"), std::string::npos);
}

// The key is the secret's bytes cut or zero-padded to key_len. "abcde" gains 27 zero bytes to
// reach 32, 40 'x' bytes lose their last 8, and 15 'a' plus the two-byte "é" (17 bytes) keep only
// its first byte at 16.
TEST(DatasaurJWEKey, SecretIsCutOrZeroPaddedToTheKeyLength) {
  struct Case {
    const char* name;
    std::string secret;
    const char* enc;
    std::string key;
  };
  const std::string forty(40, 'x');
  const Case cases[] = {
      {"5 bytes padded to 32", "abcde", "A256GCM", std::string("abcde") + std::string(27, '\0')},
      {"3 bytes padded to 16", "abc", "A128GCM", std::string("abc") + std::string(13, '\0')},
      {"40 bytes cut to 32", forty, "A256GCM", std::string(32, 'x')},
      // "é" is two bytes: the cut falls between them.
      {"cut inside a character", std::string(15, 'a') + "\xc3\xa9", "A128GCM", std::string(15, 'a') + "\xc3"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A record is passed, so alg "dir" with the case's enc fixes key_len at 16 or 32.
    auto invoker = DatasaurLMInvoker::create({.base_url = BASE_URL, .jwe_secret_or_config = jwe(test_case.secret, "dir", test_case.enc)});
    EXPECT_EQ(Peer::build_jwe_key(*invoker), test_case.key);
  }
  // Both secrets are 38 bytes: 32 'k' then a 6-byte tail that lies past the 32-byte key.
  auto first = DatasaurLMInvoker::create({.base_url = BASE_URL, .jwe_secret_or_config = std::string(32, 'k') + "tail-1"});
  auto second = DatasaurLMInvoker::create({.base_url = BASE_URL, .jwe_secret_or_config = std::string(32, 'k') + "tail-2"});
  // Equal keys show that bytes beyond key_len have no effect on the derived key.
  EXPECT_EQ(Peer::build_jwe_key(*first), Peer::build_jwe_key(*second));
}

TEST(DatasaurConstruction, ClientOptions) {
  // The retry time limit is the client's; model_kwargs lie over the derived options.
  auto timed = DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = "dk", .retry_config = vorn_test::fast_retries(0, 10.0)});
  // The second argument of fast_retries becomes the client timeout, here 10.0.
  EXPECT_EQ(timed->client_kwargs()["timeout"], 10.0);
  // model_kwargs are applied over the derived options, so timeout 60 and api_key "dk-2" replace
  // 10.0 and "dk".
  auto overridden = DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = "dk",
                                               .model_kwargs = Json{{"timeout", 60}, {"api_key", "dk-2"}},
                                               .retry_config = vorn_test::fast_retries(0, 10.0)});
  EXPECT_EQ(overridden->client_kwargs()["timeout"], 60);
  EXPECT_EQ(overridden->client_kwargs()["api_key"], "dk-2");

  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<DatasaurLMInvoker::JWESecretOrConfig> jwe;
    Json model_kwargs;
    std::string message;
  };
  const Case cases[] = {
      {"api_key next to the token", std::nullopt, std::string("s3cret"), {{"api_key", "x"}},
       "`model_kwargs` cannot hold 'api_key' with `jwe_secret_or_config`: every call sends a new JWE token as the key. "
       "Remove 'api_key' from `model_kwargs` and retry."},
      {"an option the client does not take", "dk", std::nullopt, {{"proxies", "x"}},
       "Invalid `model_kwargs`: unknown OpenAI client option 'proxies'. Pass only options of the client and retry."},
      {"client retries", "dk", std::nullopt, {{"max_retries", 3}},
       "Invalid `model_kwargs`: OpenAI client option 'max_retries' must be 0: retries belong to the invoker. Pass only "
       "options of the client and retry."},
      {"not a map", "dk", std::nullopt, Json::array(), "`model_kwargs` must be a mapping. Pass a mapping of client options and retry."},
  };
  // Each bad model_kwargs is refused at construction. In AgentKit mode an api_key entry is
  // forbidden, unknown client options are rejected, max_retries must stay 0, and a non-mapping is
  // refused outright.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] {
                DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = test_case.api_key,
                                           .jwe_secret_or_config = test_case.jwe, .model_kwargs = test_case.model_kwargs});
              }),
              test_case.message);
  }
}

// set_tools and set_response_schema throw RizurodezNotImplementedError even for an empty list or
// nullopt. Afterwards the tools and schema stay as they were.
TEST(DatasaurConstruction, ToolsAndResponseSchemasAreRefusedWithoutChange) {
  auto invoker = DatasaurLMInvoker::create({.base_url = BASE_URL, .api_key = "dk"});
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezNotImplementedError>([&] { invoker->set_tools({}); }),
            "This model does not support tool calling. Remove the tools and retry.");
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezNotImplementedError>(
                [&] { invoker->set_response_schema(std::nullopt); }),
            "This model does not support response schema. Remove the response schema and retry.");
  // These checks confirm the refused setters left no partial state behind.
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_FALSE(invoker->response_schema().has_value());
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
