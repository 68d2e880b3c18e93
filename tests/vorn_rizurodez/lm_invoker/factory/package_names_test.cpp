// The package header's names are the provider classes and the factory themselves.

#include <gtest/gtest.h>

#include "vorn_rizurodez/lm_invoker.hpp"

namespace {

using namespace vorn_rizurodez::lm_invoker;

// The azure-openai id must also cast to OpenAILMInvoker, so the Azure class derives from the
// OpenAI one. Only the cast to AzureOpenAILMInvoker tells the two apart, and is_azure checks that
// per row.
TEST(PackageNames, TheFactoryBuildsTheProviderClassesThePackageNames) {
  struct Case {
    std::string model_id;
    bool is_azure;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-5-nano", false},
      {"azure-openai/https://res.openai.azure.com/openai/v1:my-deployment", true},
  };
  for (const auto& entry : cases) {
    std::shared_ptr<BaseLMInvoker> invoker = build_lm_invoker(entry.model_id, std::string("placeholder-key"));
    ASSERT_NE(invoker, nullptr) << entry.model_id;
    EXPECT_NE(std::dynamic_pointer_cast<OpenAILMInvoker>(invoker), nullptr) << entry.model_id;
    EXPECT_EQ(std::dynamic_pointer_cast<AzureOpenAILMInvoker>(invoker) != nullptr, entry.is_azure) << entry.model_id;
  }
}

}  // namespace
