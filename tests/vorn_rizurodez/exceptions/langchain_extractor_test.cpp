#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extractor_strategy/strategy_test_support.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/common_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/langchain_extractor.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {
namespace {

using extractor_strategy::testing::raw;

TEST(LangChainErrorExtractor, AsksLangChainCodesThenTheWrappedProvidersThenTheCommonStrategy) {
  const LangChainErrorExtractor first;
  const LangChainErrorExtractor second;
  std::vector<std::string_view> names;
  for (const auto& strategy : first.strategies()) names.push_back(strategy->class_name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"LangChainExtractionStrategy", "OpenAIExtractionStrategy",
                                                  "AnthropicExtractionStrategy", "BedrockExtractionStrategy",
                                                  "CohereExtractionStrategy", "GoogleExtractionStrategy",
                                                  "CommonExtractionStrategy"}));
  for (std::size_t i = 0; i < first.strategies().size(); ++i) {
    EXPECT_NE(first.strategies()[i], second.strategies()[i]);
  }
}

TEST(LangChainErrorExtractor, OrderDecidesWhichTablesClassify) {
  struct Case {
    std::string label;
    RawProviderErrorArgs args;
    std::string_view with_langchain;
    std::string_view with_common;
  };
  const Case cases[] = {
      {"LangChain code before the status",
       {.type_name = "langchain_core.exceptions.LangChainException",
        .attributes = {{"error_code", "MODEL_RATE_LIMIT"}, {"status_code", 404}}},
       "ProviderRateLimitError", "InvokerRuntimeError"},
      {"status attribute read by the OpenAI strategy",
       {.type_name = "acme.Unknown", .message = "nothing to see", .attributes = {{"status_code", 429}}},
       "ProviderRateLimitError", "InvokerRuntimeError"},
      {"OpenAI status before the Anthropic pattern",
       {.type_name = "acme.Unknown", .message = "credit balance is too low", .attributes = {{"status_code", 400}}},
       "ProviderInvalidArgsError", "InvokerRuntimeError"},
      {"nothing recognised", {.type_name = "acme.Unknown", .message = "nothing to see"}, "InvokerRuntimeError",
       "InvokerRuntimeError"},
  };
  const LangChainErrorExtractor langchain;
  const CommonErrorExtractor common;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    EXPECT_EQ(package_error_of(langchain.resolve(raw(test_case.args), "LangChainLMInvoker"))->class_name(),
              test_case.with_langchain);
    EXPECT_EQ(package_error_of(common.resolve(raw(test_case.args), "LangChainLMInvoker"))->class_name(),
              test_case.with_common);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::error_extractor
