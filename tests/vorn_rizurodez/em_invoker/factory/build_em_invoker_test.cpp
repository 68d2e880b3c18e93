// The embedding-model factory: every provider id builds its class with the id's path and
// name where the class takes them, and other providers are refused in table order.

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using namespace vorn_rizurodez::em_invoker;

// Compares the exact dynamic type through typeid, so a subclass of Invoker would not match. A null
// invoker yields false.
template <class Invoker>
std::function<bool(const std::shared_ptr<BaseEMInvoker>&)> is_exactly() {
  return [](const std::shared_ptr<BaseEMInvoker>& invoker) { return invoker && typeid(*invoker) == typeid(Invoker); };
}

// Credentials come as a mapping, a plain string or nothing. Snowflake's connection settings come
// through the config instead.
TEST(BuildEMInvoker, EveryProviderIdBuildsItsClass) {
  struct Case {
    std::string model_id;
    Credentials credentials;
    std::optional<InvokerConfig> config;
    std::function<bool(const std::shared_ptr<BaseEMInvoker>&)> is_expected_class;
  };
  const std::vector<Case> cases = {
      {"bedrock/cohere.embed-english-v3", Json{{"access_key_id", "AKID"}, {"secret_access_key", "S"}}, std::nullopt,
       is_exactly<BedrockEMInvoker>()},
      {"langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", Json{{"api_key", "sk-test"}},
       std::nullopt, is_exactly<LangChainEMInvoker>()},
      {"snowflake/snowflake-arctic-embed-m-v1.5", {},
       InvokerConfig{{"connection_config", Json{{"account", "acct"}, {"user", "u"}, {"token", "pat"}}}},
       is_exactly<SnowflakeEMInvoker>()},
      {"twelvelabs/marengo3.0", "tl-key", std::nullopt, is_exactly<TwelveLabsEMInvoker>()},
      {"vllm/http://127.0.0.1:8000/v1:bge-m3", {}, std::nullopt, is_exactly<VLLMEMInvoker>()},
  };
  // A build error is recorded for its id, and the loop continues so the remaining providers are
  // still checked.
  for (const auto& entry : cases) {
    std::shared_ptr<BaseEMInvoker> invoker;
    try {
      invoker = build_em_invoker(entry.model_id, entry.credentials, entry.config);
    } catch (const std::exception& error) {
      ADD_FAILURE() << entry.model_id << ": " << error.what();
      continue;
    }
    EXPECT_TRUE(entry.is_expected_class(invoker)) << entry.model_id;
  }
}

// The unknown-provider message lists providers in the map's own order. The expected text is built
// from PROVIDER_TO_EM_INVOKER_MAP, so the test follows any change to the table.
TEST(BuildEMInvoker, RefusalsAndSettingsErrors) {
  vorn_test::LogCapture logs;
  std::string listed;
  // Each provider becomes a "- 'name'" line with newlines between lines, matching the message
  // format.
  for (const auto& [provider, invoker_class] : PROVIDER_TO_EM_INVOKER_MAP()) {
    listed += (listed.empty() ? "- '" : "\n- '") + std::string(vorn_rizurodez::schema::to_string(provider)) + "'";
  }
  EXPECT_EQ(vorn_test::message_of([] { build_em_invoker("groq/llama-3.1-8b-instant"); }),
            "Invalid model provider: 'groq'.\nValid providers include:\n" + listed +
                ". Use one of the valid providers and retry.");
  // A refused provider logs nothing at INFO.
  EXPECT_TRUE(logs.messages(LogLevel::INFO).empty());
  // A text credential becomes `api_key`, which the Snowflake class does not take.
  EXPECT_EQ(vorn_test::message_of([] { build_em_invoker("snowflake/m", "key"); }),
            "SnowflakeEMInvoker() got an unexpected keyword argument 'api_key'");
  // A non-object model_kwargs is a type error, not a value error.
  EXPECT_THROW(build_em_invoker("vllm/http://127.0.0.1:8000/v1:m", {}, InvokerConfig{{"model_kwargs", 3}}),
               RizurodezTypeError);
}

}  // namespace
