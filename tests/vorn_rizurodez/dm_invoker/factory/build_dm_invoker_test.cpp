// The decision-model factory: every provider id builds its class, the refusal lists the
// table, credentials land where the classes take them, and the component builds through it.

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_vozada_decider.hpp"
#include "vorn_rizurodez/component/dm_component.hpp"
#include "vorn_rizurodez/dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::ScopedEnv;
using namespace vorn_rizurodez::dm_invoker;

TEST(BuildDMInvoker, EveryProviderIdBuildsItsClass) {
  // The scripted decider's factory reaches the vozada invoker through its config, so that case
  // builds against the script.
  auto decider = std::make_shared<vorn_test::ScriptedVozAdaDecider>();
  struct Case {
    std::string model_id;
    Credentials credentials;
    std::optional<InvokerConfig> config;
    const std::type_info& expected_class;
    std::string model_name;
  };
  const std::vector<Case> cases = {
      {"vozada/http://127.0.0.1:9000:team/model-a", "vz-key",
       InvokerConfig{{"decider_factory", KwargValue::object(decider->factory())}}, typeid(VozAdaDMInvoker),
       "team/model-a"},
      {"openai/gpt-6-luna", "sk-test", std::nullopt, typeid(OpenAIDMInvoker), "gpt-6-luna"},
      {"openrouter/zivurovo/jev-1.13", "or-key", std::nullopt, typeid(OpenRouterDMInvoker), "zivurovo/jev-1.13"},
      {"perplexity/sonar-decide", "pplx-key", std::nullopt, typeid(PerplexityDMInvoker), "sonar-decide"},
      {"zivurovo/jev-latest", "zr-key", std::nullopt, typeid(ZivuRovoDMInvoker), "jev-latest"},
  };
  // The case count must match the provider table, so a provider added to the map without a case
  // here fails this test.
  ASSERT_EQ(cases.size(), PROVIDER_TO_DM_INVOKER_MAP().size());
  for (const auto& entry : cases) {
    std::shared_ptr<BaseDMInvoker> invoker;
    // A construction error is recorded against its id and the loop moves on, so one broken
    // provider does not hide the results of the others.
    try {
      invoker = build_dm_invoker(entry.model_id, entry.credentials, entry.config);
    } catch (const std::exception& error) {
      ADD_FAILURE() << entry.model_id << ": " << error.what();
      continue;
    }
    // typeid on the dereferenced pointer gives the dynamic type. A base class or a sibling class
    // returned for the id therefore fails, even though both share BaseDMInvoker.
    EXPECT_TRUE(typeid(*invoker) == entry.expected_class) << entry.model_id;
    EXPECT_EQ(invoker->model_name(), entry.model_name) << entry.model_id;
  }
}

TEST(BuildDMInvoker, RefusalsAndCredentials) {
  // An unknown prefix is refused before any class is built, and the message lists every accepted
  // provider.
  EXPECT_EQ(vorn_test::message_of([] { build_dm_invoker("anthropic/claude-x", "k"); }),
            "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'vozada'\n- 'openai'\n- 'openrouter'\n- "
            "'perplexity'\n- 'zivurovo'. Use one of the valid providers and retry.");
  // The OpenAI decision class takes no base URL.
  EXPECT_EQ(vorn_test::message_of([] { build_dm_invoker("openai/http://127.0.0.1:9/v1:m", "k"); }),
            "OpenAIDMInvoker() got an unexpected keyword argument 'base_url'");
  {
    // Passing nullopt removes the variable for this block only, so a key set on the test machine
    // cannot hide the missing-key error.
    ScopedEnv unset("ZIVUROVO_API_KEY", std::nullopt);
    EXPECT_EQ(vorn_test::message_of([] { build_dm_invoker("zivurovo/jev-latest"); }),
              "The API key is missing. Provide `api_key` or set the 'ZIVUROVO_API_KEY' environment variable and retry.");
  }
  // A map credential is not for these classes: the environment variable applies.
  ScopedEnv unset("PERPLEXITY_API_KEY", std::nullopt);
  // With the variable also unset, the key inside the JSON object is not used, and the perplexity
  // class still reports a missing key as RizurodezValueError.
  EXPECT_THROW(build_dm_invoker("perplexity/sonar", Json{{"api_key", "in-a-map"}}), RizurodezValueError);
}

TEST(DMComponent, FromConfigBuildsTheInvokerThroughTheFactory) {
  // from_config sends the model id and key through the same factory, so the component holds
  // whatever class the factory picks for "openai".
  auto component = vorn_rizurodez::component::DMComponent::from_config("openai/gpt-6-luna", "sk-test");
  ASSERT_NE(component->dm_invoker, nullptr);
  EXPECT_TRUE(typeid(*component->dm_invoker) == typeid(OpenAIDMInvoker));
  // An unlisted provider reaches the component's caller as the factory's RizurodezValueError.
  EXPECT_THROW(vorn_rizurodez::component::DMComponent::from_config("groq/x", "k"), RizurodezValueError);
}

}  // namespace
