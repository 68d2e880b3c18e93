// What provider constructors share: the client options built from the caller's
// `model_kwargs` and the retry entries, and the core's settings taken out of a provider's
// options (a provider's own thinking default survives).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

// Merging `{"base_url", "api_key": "mine"}` into `{"api_key", "timeout"}` keeps `api_key` in first
// place with the new value, keeps `timeout` and appends `base_url` last. The ordered JSON dump
// makes these positions part of the check.
TEST(ProviderSupport, ModelKwargsReplaceSameNamedEntriesInPlaceAndAppendTheRest) {
  Json kwargs = {{"api_key", "k"}, {"timeout", nullptr}};
  merge_model_kwargs(kwargs, Json{{"base_url", "http://h"}, {"api_key", "mine"}});
  EXPECT_EQ(kwargs.dump(), R"({"api_key":"mine","timeout":null,"base_url":"http://h"})");

  // An empty optional and a JSON null are both treated as no kwargs, so the target is left exactly
  // as it was.
  for (const std::optional<Json>& nothing : {std::optional<Json>(), std::optional<Json>(Json(nullptr))}) {
    Json untouched = {{"api_key", "k"}};
    merge_model_kwargs(untouched, nothing);
    EXPECT_EQ(untouched.dump(), R"({"api_key":"k"})");
  }
}

TEST(ProviderSupport, ModelKwargsThatAreNoMappingAreATypeError) {
  // An array, a string and a number each raise the same type error. `kwargs` is still empty
  // afterwards, so the check runs before anything is merged.
  for (const Json& value : {Json::array({"base_url"}), Json("base_url"), Json(3)}) {
    SCOPED_TRACE(value.dump());
    Json kwargs = Json::object();
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezTypeError>([&] { merge_model_kwargs(kwargs, value); }),
              "`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
    EXPECT_TRUE(kwargs.empty());
  }
}

TEST(ProviderSupport, RetryEntriesCarryTheTimeLimitAndNoClientRetries) {
  Json kwargs = {{"max_retries", 5}};
  vorn_core::RetryConfig limited;
  limited.timeout = 12.5;
  // The caller's `max_retries` of 5 is overwritten with 0 in place, and the config's 12.5 second
  // timeout is appended as `timeout`.
  set_client_retry_entries(kwargs, limited);
  EXPECT_EQ(kwargs.dump(), R"({"max_retries":0,"timeout":12.5})");

  vorn_core::RetryConfig unlimited;
  // With no timeout the key is written as null rather than dropped. Reusing the same `kwargs`
  // shows both keys are replaced, not added a second time.
  unlimited.timeout.reset();
  set_client_retry_entries(kwargs, unlimited);
  EXPECT_EQ(kwargs.dump(), R"({"max_retries":0,"timeout":null})");
}

// A provider whose thinking may be absent decides its default itself; one with the core's
// type hands it over.
struct OptionalThinkingOptions {
  std::optional<Json> default_hyperparameters;
  std::vector<schema::LMTool> tools;
  std::optional<schema::ResponseSchema> response_schema;
  std::optional<bool> output_analytics;
  std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
  // Unlike the core's `Options`, thinking here is optional, so this struct stands for a provider
  // that keeps its own thinking default.
  std::optional<ThinkingInput> thinking;
  std::vector<input_transformer::InputTransformer> input_transformers;
  std::vector<output_transformer::OutputTransformer> output_transformers;
  std::optional<input_transformer::InputTransformer> input_transformer;
  std::optional<output_transformer::OutputTransformer> output_transformer;
  std::optional<ClientConfigArg> client_config;
  std::optional<ContentPolicyArg> content_policy;
};

TEST(ProviderSupport, InvokerOptionsMoveTheCoreSettingsAndOnlyTheCoresThinkingType) {
  OptionalThinkingOptions optional_thinking{.default_hyperparameters = Json{{"temperature", 0.5}},
                                            .output_analytics = true,
                                            .thinking = ThinkingInput(true)};
  // Hyperparameters and `output_analytics` are copied into the core options. The
  // `ThinkingInput(true)` held in an optional is not carried over, so the core keeps false.
  BaseLMInvoker::Options base = invoker_options(optional_thinking);
  EXPECT_EQ(base.default_hyperparameters, (Json{{"temperature", 0.5}}));
  EXPECT_EQ(base.output_analytics, true);
  EXPECT_EQ(std::get<bool>(base.thinking), false);

  BaseLMInvoker::Options given{.thinking = ThinkingInput(true)};
  // When the options already are the core's type, the given thinking value of true passes through
  // unchanged.
  EXPECT_EQ(std::get<bool>(invoker_options(given).thinking), true);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
