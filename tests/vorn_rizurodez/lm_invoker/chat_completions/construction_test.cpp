// Building the family's invokers: which key goes where (never the OpenAI key to a third
// party), the client options, model ids and the provider name recorded on spans.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/chat_completions_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/snowflake_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using vorn_test::ChatCompletionsFake;
using vorn_test::ChatCompletionsLMInvokerTestPeer;
using Peer = ChatCompletionsLMInvokerTestPeer;

// With OPENAI_API_KEY set to sk-env, each case builds an invoker and checks the authorization
// header the fake receives. The variable is used only for the default endpoint, with or without a
// trailing slash, and when the key argument is absent or empty. Any other URL gets only an
// explicit key, and with none the header is absent altogether.
TEST(ChatCompletionsKeys, TheOpenAIKeyTravelsOnlyToOpenAIsOwnEndpoint) {
  // The real default URL can be used here because this endpoint serves a certificate for
  // api.openai.com and its client config resolves that host to the loopback fake.
  vorn_test::SecureEndpoint openai("api.openai.com", "/v1");
  ChatCompletionsFake other;
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    // An empty base_url selects the plain fake; its URL is taken from other.base_url() at
    // construction, since its port is known only at run time.
    std::string base_url;  // "" stands for the other endpoint's URL
    // std::nullopt means the request must carry no authorization header at all, not an empty one.
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"default endpoint, no key: the variable", std::nullopt, "https://api.openai.com/v1", "Bearer sk-env"},
      {"default endpoint with a slash", std::nullopt, "https://api.openai.com/v1/", "Bearer sk-env"},
      {"default endpoint, empty key: the variable", "", "https://api.openai.com/v1", "Bearer sk-env"},
      {"default endpoint, a key", "sk-arg", "https://api.openai.com/v1", "Bearer sk-arg"},
      {"other endpoint, no key: none", std::nullopt, "", std::nullopt},
      {"other endpoint, a key", "sk-arg", "", "Bearer sk-arg"},
  };
  // Set once before the loop, so every case sees the same variable value.
  vorn_test::ScopedEnv variable("OPENAI_API_KEY", "sk-env");
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const bool is_default = !test_case.base_url.empty();
    auto& fake = is_default ? openai.fake : other;
    // The reply is queued on the fake this case talks to before invoke runs; without it the call
    // would have no completion to read.
    fake.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
    // The default endpoint needs the config from SecureEndpoint for its TLS root and resolver,
    // while the plain fake is reached by its own URL over the one-shot transport.
    auto invoker = OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "m",
         .api_key = test_case.api_key,
         .base_url = is_default ? test_case.base_url : other.base_url(),
         .client_config = is_default ? openai.client_config() : vorn_test::chat_client_config()});
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "ok");
    EXPECT_EQ(fake.last_request().header("authorization"), test_case.authorization);
  }
}

// Each provider reads only its own variable. A missing argument, an empty argument and an empty
// variable all raise the same RizurodezValueError naming that variable. An empty argument falls
// back to the variable once it is set.
TEST(ChatCompletionsKeys, ProviderInvokersTakeTheirOwnKeyAndRefuseToBeBuiltWithoutOne) {
  struct Case {
    const char* variable;
    std::function<void(std::optional<std::string>)> build;
  };
  const std::vector<Case> cases = {
      {"DEEPSEEK_API_KEY", [](auto key) { DeepSeekLMInvoker::create({.model_name = "m", .api_key = key}); }},
      {"OPENROUTER_API_KEY", [](auto key) { OpenRouterLMInvoker::create({.model_name = "m", .api_key = key}); }},
      {"SEA_LION_API_KEY", [](auto key) { SeaLionLMInvoker::create({.model_name = "m", .api_key = key}); }},
      {"SNOWFLAKE_PAT",
       [](auto key) { SnowflakeLMInvoker::create({.model_name = "m", .base_url = "https://a.example/v1", .api_key = key}); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.variable);
    // For DEEPSEEK_API_KEY the expected text reads "...or set the 'DEEPSEEK_API_KEY' environment
    // variable and retry."
    const std::string missing = std::string("The API key is missing. Provide `api_key` or set the '") +
                                test_case.variable + "' environment variable and retry.";
    {
      // Passing nullptr unsets the variable only for this block, so the empty and set cases below
      // start from a known state.
      vorn_test::ScopedEnv unset(test_case.variable, nullptr);
      EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { test_case.build(std::nullopt); }), missing);
      EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { test_case.build(""); }), missing);
    }
    // A variable set to the empty string counts as missing, just like an unset one.
    vorn_test::ScopedEnv empty(test_case.variable, "");
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { test_case.build(std::nullopt); }), missing);
    // An empty key argument is treated like no argument and falls back to the non-empty variable.
    vorn_test::ScopedEnv set(test_case.variable, "from-env");
    EXPECT_NO_THROW(test_case.build(""));
  }
  // The argument wins over the variable, and the OpenAI key is never read by them.
  vorn_test::ScopedEnv deepseek("DEEPSEEK_API_KEY", "from-env");
  // OPENAI_API_KEY is set only to show that DeepSeek ignores it.
  vorn_test::ScopedEnv openai("OPENAI_API_KEY", "sk-openai");
  // An explicit argument wins over DEEPSEEK_API_KEY.
  EXPECT_EQ(DeepSeekLMInvoker::create({.model_name = "m", .api_key = "given"})->client_kwargs()["api_key"], "given");
  // With no argument the key comes from DEEPSEEK_API_KEY.
  EXPECT_EQ(DeepSeekLMInvoker::create({.model_name = "m"})->client_kwargs()["api_key"], "from-env");
}

// An unknown client option passed through model_kwargs makes create throw under either lifecycle
// given as JSON. The message names the option and points at model_kwargs, so the failure surfaces
// before any request is made.
TEST(ChatCompletionsConstruction, AClientOptionTheClientCannotTakeIsRefusedAtConstructionAsThePackagesError) {
  for (const char* lifecycle : {"ephemeral", "persistent"}) {
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([lifecycle] {
                OpenAIChatCompletionsLMInvoker::create({.model_name = "m",
                                                        .api_key = "k",
                                                        .base_url = "http://localhost:8000/v1",
                                                        .model_kwargs = Json{{"proxies", "http://proxy"}},
                                                        .client_config = Json{{"lifecycle", lifecycle}}});
              }),
              "Invalid client options: unknown OpenAI client option 'proxies'. Fix `model_kwargs` and retry.")
        << lifecycle;
  }
}

// base_url, timeout, max_retries and api_key from model_kwargs are overridden. The explicit URL
// and key win, timeout comes from retry_config (5.0) and max_retries is forced to 0. Other keys
// such as project pass through unchanged.
TEST(ChatCompletionsConstruction, FixedClientOptionsWinOverModelKwargs) {
  auto invoker = OpenAIChatCompletionsLMInvoker::create(
      {.model_name = "m",
       .api_key = "k",
       .base_url = "http://localhost:8000/v1",
       .model_kwargs = Json{{"base_url", "x"}, {"timeout", 1}, {"max_retries", 5}, {"api_key", "y"}, {"project", "p"}},
       .retry_config = Json{{"timeout", 5.0}}});
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"base_url", "http://localhost:8000/v1"},
                                            {"timeout", 5.0},
                                            {"max_retries", 0},
                                            {"api_key", "k"},
                                            {"project", "p"}}));
  auto deepseek = DeepSeekLMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = Json{{"base_url", "x"}}});
  // Fixed-endpoint providers keep their own URL even when model_kwargs names another one.
  EXPECT_EQ(deepseek->client_kwargs()["base_url"], DEEPSEEK_URL);
  // With no retry_config, DeepSeek's client timeout is 30.0.
  EXPECT_EQ(deepseek->client_kwargs()["timeout"], 30.0);
  auto sea_lion = SeaLionLMInvoker::create({.model_name = "m", .api_key = "k"});
  EXPECT_EQ(sea_lion->client_kwargs()["base_url"], SEA_LION_URL);
  EXPECT_EQ(OpenRouterLMInvoker::create({.model_name = "m", .api_key = "k"})->client_kwargs()["base_url"], OPENROUTER_URL);
  // Snowflake has no fixed endpoint, so building it without a base_url throws.
  EXPECT_THROW(SnowflakeLMInvoker::create({.model_name = "m", .api_key = "k"}), exceptions::RizurodezValueError);
}

// For OpenAI's own endpoint the model id is the bare "openai-chat-completions/m", with or without
// a trailing slash. Any other URL is kept verbatim before ":m". The span provider name follows the
// host: the mixed-case api.OpenAI.com gives "unknown", while groq's doubled slash still gives
// "groq".
TEST(ChatCompletionsConstruction, ModelIdsAndTracingProviderNames) {
  struct Case {
    std::shared_ptr<OpenAIChatCompletionsLMInvoker> invoker;
    std::string model_id;
    std::string provider_name;
  };
  auto generic = [](std::string url) {
    return OpenAIChatCompletionsLMInvoker::create({.model_name = "m", .api_key = "k", .base_url = std::move(url)});
  };
  const std::vector<Case> cases = {
      {generic("https://api.openai.com/v1"), "openai-chat-completions/m", "openai"},
      {generic("https://api.openai.com/v1/"), "openai-chat-completions/m", "openai"},
      {generic("https://api.OpenAI.com/v1"), "openai-chat-completions/https://api.OpenAI.com/v1:m", "unknown"},
      {generic("https://api.groq.com/openai/v1//"), "openai-chat-completions/https://api.groq.com/openai/v1//:m", "groq"},
      {generic("https://api.z.ai/api/paas/v4"), "openai-chat-completions/https://api.z.ai/api/paas/v4:m", "zai"},
      {generic("http://localhost:8000/v1"), "openai-chat-completions/http://localhost:8000/v1:m", "unknown"},
      {DeepSeekLMInvoker::create({.model_name = "m", .api_key = "k"}), "deepseek/m", "deepseek"},
      {OpenRouterLMInvoker::create({.model_name = "a/b", .api_key = "k"}), "openrouter/a/b", "openrouter"},
      {SeaLionLMInvoker::create({.model_name = "a/b", .api_key = "k"}), "sea-lion/a/b", "sea-lion"},
      {SnowflakeLMInvoker::create({.model_name = "m", .base_url = "https://acct.example/api/v2/cortex/v1", .api_key = "k"}),
       "snowflake/https://acct.example/api/v2/cortex/v1:m", "snowflake"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.model_id);
    EXPECT_EQ(test_case.invoker->model_id(), test_case.model_id);
    EXPECT_EQ(Peer::otel_provider_name(*test_case.invoker), test_case.provider_name);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker

namespace vorn_rizurodez::lm_invoker {
namespace {

// A shallow copy of a DeepSeek invoker must stay a DeepSeekLMInvoker and share the original's
// client and built-in config. A streamed call through the copy still turns reasoning_content into
// a thinking item, which shows that thinking = true was carried over.
TEST(ChatCompletionsConstruction, ShallowCopiesKeepTheirClassAndShareTheClient) {
  vorn_test::SecureEndpoint endpoint("api.deepseek.com", "/v1");
  auto original = DeepSeekLMInvoker::create(
      {.model_name = "deepseek-chat", .api_key = "k", .thinking = true, .client_config = endpoint.client_config()});
  const std::shared_ptr<BaseLMInvoker> copy = original->_shallow_copy();
  // The copy comes back as a BaseLMInvoker pointer, so dynamic_cast proves its concrete class
  // rather than assuming it.
  auto* deepseek = dynamic_cast<DeepSeekLMInvoker*>(copy.get());
  ASSERT_NE(deepseek, nullptr);
  EXPECT_EQ(deepseek->client(), original->client());
  EXPECT_EQ(Peer::builtin_config(*deepseek), Peer::builtin_config(*original));
  // One reasoning chunk followed by one content chunk should yield one thinking item and the text
  // "x".
  endpoint.fake.stream({vorn_test::chat_chunk({{"reasoning_content", "t"}}), vorn_test::chat_chunk({{"content", "x"}})});
  // The static cast is sound because the dynamic_cast above has already confirmed the derived
  // class.
  const auto streamed = vorn_test::stream_chat(std::static_pointer_cast<OpenAIChatCompletionsLMInvoker>(copy));
  EXPECT_EQ(streamed.output.thinkings().size(), 1u);
  EXPECT_EQ(streamed.output.text(), "x");

  // The same class and config checks are repeated for OpenRouter with a provider preference, for
  // SEA-LION, and for the generic class.
  for (const std::shared_ptr<OpenAIChatCompletionsLMInvoker>& invoker :
       {std::static_pointer_cast<OpenAIChatCompletionsLMInvoker>(
            OpenRouterLMInvoker::create({.model_name = "m", .api_key = "k", .provider = std::string("openai")})),
        std::static_pointer_cast<OpenAIChatCompletionsLMInvoker>(SeaLionLMInvoker::create({.model_name = "m", .api_key = "k"})),
        OpenAIChatCompletionsLMInvoker::create({.model_name = "m", .api_key = "k", .base_url = "http://x/v1"})}) {
    const auto copied = invoker->_shallow_copy();
    EXPECT_EQ(copied->class_name(), invoker->class_name());
    EXPECT_EQ(Peer::builtin_config(*std::static_pointer_cast<OpenAIChatCompletionsLMInvoker>(copied)),
              Peer::builtin_config(*invoker));
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
