// The language-model factory: every provider id builds its class, the shortcut providers'
// endpoint and key rule, what is logged, and settings bound by option name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker.hpp"

namespace {

using Json = nlohmann::ordered_json;
using OpenAIPeer = vorn_test::OpenAILMInvokerTestPeer;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::schema::ModelId;
using vorn_test::ScopedEnv;
using namespace vorn_rizurodez::lm_invoker;

const std::string FACTORY_LOGGER = "vorn_rizurodez.utils.build_invoker";

// Returns a predicate that holds only when the invoker is non-null and its dynamic type is Invoker
// itself. A subclass does not match, so an AzureOpenAILMInvoker, which also casts to
// OpenAILMInvoker, cannot pass for the openai row.
template <class Invoker>
std::function<bool(const std::shared_ptr<BaseLMInvoker>&)> is_exactly() {
  return [](const std::shared_ptr<BaseLMInvoker>& invoker) {
    return invoker && typeid(*invoker) == typeid(Invoker);
  };
}

TEST(BuildLMInvoker, EveryProviderIdBuildsItsClass) {
  ScopedEnv region("AWS_REGION", "us-east-1");
  // One row per provider: the id to parse, the credentials (a plain key or a JSON map, as that
  // provider needs), the exact class expected and the model name the invoker reports. The name is
  // what follows the first slash, so the litellm row keeps 'openai/gpt-4o-mini'. For ids that
  // carry a URL it is what follows the last colon, so the azure-openai row reports 'deploy', while
  // the bedrock row keeps its trailing ':0'. The datasaur row expects an empty name, and its key
  // is built from the library's prefix constant.
  struct Case {
    std::string model_id;
    Credentials credentials;
    std::function<bool(const std::shared_ptr<BaseLMInvoker>&)> is_expected_class;
    std::string model_name;
  };
  const std::vector<Case> cases = {
      {"alibaba/qwen3.5-plus", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(), "qwen3.5-plus"},
      {"anthropic/claude-sonnet-4-6", "k", is_exactly<AnthropicLMInvoker>(), "claude-sonnet-4-6"},
      {"azure-openai/https://r.openai.azure.com/openai/v1:deploy", "k", is_exactly<AzureOpenAILMInvoker>(), "deploy"},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", Json{{"access_key_id", "AKID"}, {"secret_access_key", "S"}},
       is_exactly<BedrockLMInvoker>(), "us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"datasaur/https://deploy.example.com/api/v1", std::string(vorn_rizurodez::utils::DATASAUR_API_KEY_PREFIX) + "key",
       is_exactly<DatasaurLMInvoker>(), ""},
      {"deepseek/deepseek-v4-flash", "k", is_exactly<DeepSeekLMInvoker>(), "deepseek-v4-flash"},
      {"deepinfra/Qwen/Qwen3-30B-A3B", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(), "Qwen/Qwen3-30B-A3B"},
      {"google/gemini-3.5-flash-lite", "k", is_exactly<GoogleLMInvoker>(), "gemini-3.5-flash-lite"},
      {"groq/llama-3.1-8b-instant", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(), "llama-3.1-8b-instant"},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", Json{{"api_key", "sk-test"}}, is_exactly<LangChainLMInvoker>(),
       "gpt-4o-mini"},
      {"litellm/openai/gpt-4o-mini", "sk-test", is_exactly<LiteLLMLMInvoker>(), "openai/gpt-4o-mini"},
      {"moonshotai/kimi-k2", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(), "kimi-k2"},
      {"novitaai/meta-llama/llama-3.1-8b-instruct", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(),
       "meta-llama/llama-3.1-8b-instruct"},
      {"openai/gpt-5-nano", "k", is_exactly<OpenAILMInvoker>(), "gpt-5-nano"},
      {"openai-chat-completions/http://127.0.0.1:9/v1:local", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(),
       "local"},
      {"openrouter/openai/gpt-5.6-luna", "k", is_exactly<OpenRouterLMInvoker>(), "openai/gpt-5.6-luna"},
      {"portkey/any-model", Json{{"portkey_api_key", "pk-test"}, {"provider", "openai"}, {"provider_api_key", "sk-test"}},
       is_exactly<PortkeyLMInvoker>(), "any-model"},
      {"sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT", "k", is_exactly<SeaLionLMInvoker>(),
       "aisingapore/Qwen-SEA-LION-v4-32B-IT"},
      {"snowflake/https://acct.snowflakecomputing.com/api/v2/cortex/v1:claude-4-sonnet", "k",
       is_exactly<SnowflakeLMInvoker>(), "claude-4-sonnet"},
      {"togetherai/meta-llama/Llama-3.3-70B-Instruct-Turbo", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(),
       "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
      {"xai/grok-4.6", "k", is_exactly<XAILMInvoker>(), "grok-4.6"},
      {"zai/glm-4.7", "k", is_exactly<OpenAIChatCompletionsLMInvoker>(), "glm-4.7"},
  };
  // Only the count is compared with the provider table, so adding a provider to the table without
  // a row here fails at once. The rows must still name distinct providers for the loop to cover
  // them all.
  ASSERT_EQ(cases.size(), PROVIDER_TO_LM_INVOKER_MAP().size());
  for (const auto& entry : cases) {
    std::shared_ptr<BaseLMInvoker> invoker;
    // A build that throws is recorded against its id and skipped. One broken provider then does
    // not hide the others, and the null invoker is never dereferenced below.
    try {
      invoker = build_lm_invoker(entry.model_id, entry.credentials);
    } catch (const std::exception& error) {
      ADD_FAILURE() << entry.model_id << ": " << error.what();
      continue;
    }
    EXPECT_TRUE(entry.is_expected_class(invoker)) << entry.model_id;
    EXPECT_EQ(invoker->model_name(), entry.model_name) << entry.model_id;
  }
}

// The refusal message lists every provider in the table's own iteration order. The list is rebuilt
// from the table so the expected text follows it, and its first three and last two ids are pinned
// so that order cannot drift unnoticed.
TEST(BuildLMInvoker, RefusesProvidersWithoutAnInvokerClassInTableOrder) {
  vorn_test::LogCapture logs;
  std::string listed;
  for (const auto& [provider, invoker_class] : PROVIDER_TO_LM_INVOKER_MAP()) {
    // Items are joined by newlines with none at the end: two providers give - 'alibaba', a
    // newline, then - 'anthropic'.
    listed += (listed.empty() ? "- '" : "\n- '") + std::string(vorn_rizurodez::schema::to_string(provider)) + "'";
  }
  EXPECT_TRUE(listed.starts_with("- 'alibaba'\n- 'anthropic'\n- 'azure-openai'")) << listed;
  EXPECT_TRUE(listed.ends_with("\n- 'xai'\n- 'zai'")) << listed;
  EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("perplexity/sonar", "key"); }),
            "Invalid model provider: 'perplexity'.\nValid providers include:\n" + listed +
                ". Use one of the valid providers and retry.");
  // The refusal comes before the factory's INFO build message, so nothing is logged under its
  // logger.
  EXPECT_TRUE(logs.messages(LogLevel::INFO, FACTORY_LOGGER).empty());
}

// groq stands here for the providers built as OpenAIChatCompletionsLMInvoker with a fixed
// endpoint. Five inputs all give the same missing-credentials message naming GROQ_API_KEY: a
// missing credential, an empty string, an empty map, an empty environment key, and an empty string
// with a key in the environment. The OPENAI_API_KEY set here is never used in their place.
TEST(BuildLMInvoker, ShortcutProvidersTakeTheirEndpointAndOnlyTheirOwnKey) {
  ScopedEnv no_groq_key("GROQ_API_KEY", std::nullopt);
  ScopedEnv openai_key("OPENAI_API_KEY", "sk-openai-must-not-travel");
  const std::string missing_groq =
      "The credentials are missing. Provide credentials or set the 'GROQ_API_KEY' environment variable and retry.";
  vorn_test::LogCapture logs;
  EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("groq/llama-3.1-8b-instant"); }), missing_groq);
  EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("groq/llama-3.1-8b-instant", ""); }), missing_groq);
  EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("groq/llama-3.1-8b-instant", Json::object()); }), missing_groq);
  {
    ScopedEnv empty_key("GROQ_API_KEY", "");
    EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("groq/llama-3.1-8b-instant"); }), missing_groq);
  }
  {
    // Even with a key in the environment, an explicit empty string is taken as given rather than
    // replaced by the environment key, so the build still fails.
    ScopedEnv given_but_empty("GROQ_API_KEY", "gsk-env");
    EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("groq/llama-3.1-8b-instant", ""); }), missing_groq);
  }
  // None of the five refused builds reached the factory's INFO message.
  EXPECT_TRUE(logs.messages(LogLevel::INFO, FACTORY_LOGGER).empty());

  // The table's endpoint replaces a caller's base URL; the caller's map keeps its own.
  ScopedEnv moonshot_key("MOONSHOT_API_KEY", "ms-env-key");
  InvokerConfig settings{{"base_url", "https://elsewhere.example/v1"}};
  // Passing {} for credentials makes the factory read MOONSHOT_API_KEY. The dynamic_cast below
  // throws std::bad_cast, failing the test, if another class is built.
  auto invoker = build_lm_invoker("moonshotai/kimi-k2", {}, settings);
  auto& chat = dynamic_cast<OpenAIChatCompletionsLMInvoker&>(*invoker);
  EXPECT_EQ(chat.client_kwargs().value("api_key", Json()), "ms-env-key");
  std::string moonshot_url;
  // The expected URL is read from the compatible-provider table rather than written out, so the
  // check follows that table. If no entry matched, moonshot_url stays empty and the check fails.
  for (const auto& entry : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG()) {
    if (entry.provider == vorn_rizurodez::schema::ModelProvider::MOONSHOTAI) moonshot_url = entry.base_url;
  }
  EXPECT_EQ(chat.client_kwargs().value("base_url", Json()), moonshot_url);
  // The caller's map still holds its own URL, so the factory's override does not write into the
  // argument.
  EXPECT_EQ(*settings.at("base_url").json(), "https://elsewhere.example/v1");
}

// The credential argument wins over the config's api_key for the client, and
// default_hyperparameters become default_config. The single logged line renders the settings in
// quoted-dict form with these changes: api_key left out, the X-Api-Key header masked to ten
// asterisks, the X-Trace header kept, and model_name added from the id.
TEST(BuildLMInvoker, LogsTheSettingsWithoutCredentialsThenMergesTheKey) {
  vorn_test::LogCapture logs;
  InvokerConfig config{{"default_hyperparameters", Json{{"temperature", 0.2}}},
                       {"api_key", "config-key-never-logged"},
                       {"model_kwargs", Json{{"default_headers", {{"X-Api-Key", "header-secret"}, {"X-Trace", "on"}}}}}};
  auto invoker = build_lm_invoker("openai/gpt-test", "sk-credential-never-logged", config);

  auto* openai = dynamic_cast<OpenAILMInvoker*>(invoker.get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model_name(), "gpt-test");
  EXPECT_EQ(OpenAIPeer(*openai).client_kwargs().value("api_key", Json()), "sk-credential-never-logged");
  EXPECT_EQ(openai->default_config(), Json({{"temperature", 0.2}}));
  EXPECT_EQ(logs.messages(LogLevel::INFO, FACTORY_LOGGER),
            std::vector<std::string>{"Building 'OpenAILMInvoker' with the following config:\n"
                                     "{'default_hyperparameters': {'temperature': 0.2}, 'model_kwargs': "
                                     "{'default_headers': {'X-Api-Key': '**********', 'X-Trace': 'on'}}, "
                                     "'model_name': 'gpt-test'}"});

  // The same map again without credentials: the first key is not carried over.
  config.erase("api_key");
  // config no longer holds an api_key and no credential is given. A null api_key here shows the
  // first build neither wrote its key back into config nor kept it for later builds.
  auto second = build_lm_invoker("openai/gpt-test", {}, config);
  EXPECT_TRUE(OpenAIPeer(dynamic_cast<OpenAILMInvoker&>(*second)).client_kwargs().value("api_key", Json()).is_null());
}

// For a URL id, the part before the last colon becomes the client's base_url and the part after it
// the model name, for the OpenAI and Azure classes alike.
TEST(BuildLMInvoker, PlacesThePathAndNameWhereEachClassTakesThem) {
  ScopedEnv azure_key("AZURE_OPENAI_API_KEY", "azure-env-key");
  auto openai = build_lm_invoker("openai/http://127.0.0.1:9/v1:local-model", "k");
  EXPECT_EQ(OpenAIPeer(dynamic_cast<OpenAILMInvoker&>(*openai)).client_kwargs().value("base_url", Json()),
            "http://127.0.0.1:9/v1");
  EXPECT_EQ(openai->model_name(), "local-model");

  auto parsed = ModelId::from_string("azure-openai/https://res.openai.azure.com/openai/v1:my-deployment");
  // The ModelId overload builds the same as the string form. With no credentials, the Azure key
  // comes from AZURE_OPENAI_API_KEY set above.
  auto azure = build_lm_invoker(parsed);
  ASSERT_NE(dynamic_cast<AzureOpenAILMInvoker*>(azure.get()), nullptr);
  EXPECT_EQ(azure->model_name(), "my-deployment");
  // OpenAIPeer can read the Azure invoker because AzureOpenAILMInvoker derives from
  // OpenAILMInvoker.
  EXPECT_EQ(OpenAIPeer(dynamic_cast<AzureOpenAILMInvoker&>(*azure)).client_kwargs().value("base_url", Json()),
            "https://res.openai.azure.com/openai/v1");
}

// Setting names are matched against the built class's own options. An unknown name raises
// RizurodezTypeError with a keyword-argument message naming the class, and an option one class
// lacks is refused for that class even if another class has it.
TEST(BuildLMInvoker, SettingsAreCheckedAgainstTheClassOptions) {
  EXPECT_EQ(vorn_test::message_of([] { build_lm_invoker("openai/gpt-test", "k", InvokerConfig{{"temprature", 0.2}}); }),
            "OpenAILMInvoker() got an unexpected keyword argument 'temprature'");
  // The OpenAI class has an image_generation option, so here it is the string value, not the name,
  // that is refused.
  EXPECT_THROW(build_lm_invoker("openai/gpt-test", "k", InvokerConfig{{"image_generation", "yes"}}), RizurodezTypeError);
  // Azure takes no image-generation switch; Snowflake takes no thinking.
  EXPECT_THROW(build_lm_invoker("azure-openai/https://r.openai.azure.com/openai/v1:d", "k",
                                InvokerConfig{{"image_generation", true}}),
               RizurodezTypeError);
  EXPECT_EQ(vorn_test::message_of([] {
              build_lm_invoker("snowflake/https://a.snowflakecomputing.com/api/v2/cortex/v1:m", "k",
                               InvokerConfig{{"thinking", true}});
            }),
            "SnowflakeLMInvoker() got an unexpected keyword argument 'thinking'");

  // Live objects are taken as the option's own type; JSON forms where the option has one.
  auto weather = vorn_core::Tool::from_function("weather", "Weather by city", Json{{"type", "object"}},
                                                [](Json) { return Json("sunny"); });
  // The tool goes in through KwargValue::object as the option's own type, while thinking and
  // retry_config are given as JSON and converted, as the getters below show.
  auto invoker = build_lm_invoker(
      "openai/gpt-test", "k",
      InvokerConfig{{"tools", KwargValue::object(std::vector<vorn_rizurodez::schema::LMTool>{weather})},
                    {"thinking", true},
                    {"retry_config", Json{{"max_retries", 2}, {"timeout", 5.0}}}});
  ASSERT_EQ(invoker->tools().size(), 1u);
  EXPECT_EQ(invoker->tools()[0].name, "weather");
  EXPECT_TRUE(invoker->thinking().enabled);
  EXPECT_EQ(invoker->retry_config().max_retries, 2);

  // Every class takes a content policy by name.
  auto anthropic = build_lm_invoker("anthropic/claude-x", "k",
                                    InvokerConfig{{"content_policy", Json{{"attachment", {{"max_size", 1024}}}}}});
  // Only construction is checked: the Anthropic class accepts the content_policy name too.
  EXPECT_NE(anthropic, nullptr);
}

}  // namespace
