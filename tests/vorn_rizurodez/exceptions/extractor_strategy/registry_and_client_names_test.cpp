// The registered extractors, and the raw errors our provider clients will build from their
// naming tables: each must be read by the provider's own strategies and resolve to the class
// the failure stands for.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "strategy_test_support.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/jina_strategy.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

using error_extractor::EXTRACTOR_MAP;
using error_extractor::get_error_extractor;
using extractor_strategy::RawErrorNames;
using extractor_strategy::TransportFailure;
using extractor_strategy::testing::raw;

// Checks the registry row by row against a fixed table: the provider key, the extractor class name
// it maps to, and the strategies an instance of that class holds, in order.
TEST(ExtractorRegistry, ProvidersGetTheirStrategiesInOrder) {
  const struct {
    std::string provider;
    std::string extractor;
    std::vector<std::string_view> strategies;
  } expected[] = {
      {"anthropic", "AnthropicErrorExtractor", {"AnthropicExtractionStrategy"}},
      {"azure-openai", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"bedrock", "BedrockErrorExtractor", {"BedrockExtractionStrategy"}},
      {"cohere", "CohereErrorExtractor", {"CohereExtractionStrategy"}},
      {"datasaur", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"deepseek", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"google", "GoogleErrorExtractor", {"GoogleExtractionStrategy"}},
      {"jina", "JinaErrorExtractor", {"JinaExtractionStrategy"}},
      {"langchain", "LangChainErrorExtractor",
       {"LangChainExtractionStrategy", "OpenAIExtractionStrategy", "AnthropicExtractionStrategy",
        "BedrockExtractionStrategy", "CohereExtractionStrategy", "GoogleExtractionStrategy"}},
      {"litellm", "LiteLLMErrorExtractor", {"LiteLLMExtractionStrategy"}},
      {"openai", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"openai-chat-completions", "OpenRouterOpenAIErrorExtractor",
       {"OpenRouterOpenAIExtractionStrategy", "OpenAIExtractionStrategy"}},
      {"openrouter", "ZivuRovoErrorExtractor", {"ZivuRovoExtractionStrategy", "OpenRouterOpenAIExtractionStrategy"}},
      {"portkey", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"sea-lion", "OpenAIErrorExtractor", {"OpenAIExtractionStrategy"}},
      {"twelvelabs", "TwelveLabsErrorExtractor", {"TwelveLabsExtractionStrategy"}},
      {"zivurovo", "ZivuRovoErrorExtractor", {"ZivuRovoExtractionStrategy"}},
      {"voyage", "VoyageErrorExtractor", {"VoyageExtractionStrategy"}},
      {"xai", "XAIErrorExtractor", {"XAIExtractionStrategy"}},
  };
  // The rows of expected must follow the order entries() returns, index for index. The ASSERT_GE
  // allows entries past the end of the table, and those are left unchecked. Two keys may map to
  // the same extractor class, so only the provider column is unique.
  const auto entries = EXTRACTOR_MAP().entries();
  ASSERT_GE(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].provider);
    EXPECT_EQ(entries[i].first, expected[i].provider);
    EXPECT_EQ(entries[i].second->name(), expected[i].extractor);
    // Each map value is an extractor class that builds a new extractor when called. The test then
    // reads the class name of each strategy that instance holds.
    const auto extractor = (*entries[i].second)();
    std::vector<std::string_view> names;
    for (const auto& strategy : extractor->strategies()) names.push_back(strategy->class_name());
    std::vector<std::string_view> with_common = expected[i].strategies;
    // Every registered extractor is expected to end with the common strategy, so the table lists
    // only the provider's own strategies and the common one is appended here. For a row with one
    // strategy, the expected list is that name followed by CommonExtractionStrategy.
    with_common.push_back("CommonExtractionStrategy");
    EXPECT_EQ(names, with_common);
  }
  // A key with no row still gets an extractor: the common fallback class.
  EXPECT_EQ(get_error_extractor("groq")->name(), "CommonErrorExtractor");
}

// The class the registered extractor builds for the raw error.
std::string resolved_class(std::string_view provider, RawProviderErrorArgs args) {
  // Builds a new extractor for the key and resolves the raw error, wrapped as an exception_ptr,
  // the way an invoker would, passing "TestLMInvoker" as the invoker name.
  const auto extractor = (*get_error_extractor(provider))();
  const std::exception_ptr resolved = extractor->resolve(raw(std::move(args)), "TestLMInvoker");
  const BaseRizurodezError* error = package_error_of(resolved);
  // An empty string stands for "no package error", so a case that fails to resolve shows up as a
  // mismatch against its expected class instead of a null dereference.
  return error == nullptr ? "" : std::string(error->class_name());
}

// Whether the provider's own strategies (the common one left out) resolve the raw error.
bool read_by_provider_strategies(std::string_view provider, const RawProviderErrorArgs& args) {
  const auto extractor = (*get_error_extractor(provider))();
  const auto& strategies = extractor->strategies();
  // The last strategy is the common one, so only the ones before it are tried. Writing the bound
  // as i + 1 < size() keeps an empty list from wrapping size() - 1 around to a huge unsigned
  // bound. With three strategies, i runs over 0 and 1.
  for (std::size_t i = 0; i + 1 < strategies.size(); ++i) {
    // parse returns a null exception_ptr for an error it does not recognise, so the first non-null
    // result counts as read.
    if (strategies[i]->parse(raw(args), "TestLMInvoker")) return true;
  }
  return false;
}

// Holds one provider key, the naming table its client uses for raw errors, and the classes its
// extractor must produce for chosen statuses and for the two transport failures. names is held by
// reference, so the table must outlive the case.
struct ClientNamesCase {
  std::string provider;
  const RawErrorNames& names;
  std::vector<std::pair<int, std::string_view>> statuses;  // status -> class the failure stands for
  // The classes expected for a transport timeout and for a refused connection differ by provider:
  // one row expects ProviderInternalError for a refused connection instead of APIConnectionError.
  std::string_view timeout_class;
  std::string_view connection_class;
};

TEST(ProviderClientNames, RawErrorsResolveToTheFailuresTheyStandFor) {
  using namespace extractor_strategy;
  // The key picks the extractor and the row names the table, so two keys that share one table are
  // checked separately, each against its own statuses. The same status can map to different
  // classes across rows, as 409 does.
  const ClientNamesCase cases[] = {
      {"openai", OPENAI_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {403, "ProviderAuthError"},
        {404, "ModelNotFoundError"}, {409, "ProviderOverloadedError"}, {422, "ProviderInvalidArgsError"},
        {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"}, {502, "ProviderInternalError"},
        {503, "ProviderOverloadedError"}},
       "APITimeoutError", "APIConnectionError"},
      {"openai-chat-completions", OPENAI_RAW_ERROR_NAMES(),
       {{402, "ProviderBillingError"}, {408, "APITimeoutError"}, {429, "ProviderRateLimitError"}},
       "APITimeoutError", "APIConnectionError"},
      {"anthropic", ANTHROPIC_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {403, "ProviderAuthError"},
        {404, "ModelNotFoundError"}, {422, "ProviderInvalidArgsError"}, {429, "ProviderRateLimitError"},
        {500, "ProviderInternalError"}, {503, "ProviderOverloadedError"}, {529, "ProviderOverloadedError"}},
       "APITimeoutError", "APIConnectionError"},
      {"google", GOOGLE_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {403, "ProviderAuthError"},
        {404, "ModelNotFoundError"}, {409, "ProviderInvalidArgsError"}, {429, "ProviderRateLimitError"},
        {500, "ProviderInternalError"}, {502, "ProviderInternalError"}, {503, "ProviderOverloadedError"},
        {504, "APITimeoutError"}},
       "APITimeoutError", "APIConnectionError"},
      {"bedrock", BEDROCK_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {403, "ProviderAuthError"}, {404, "ProviderInvalidArgsError"},
        {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"}, {503, "ProviderOverloadedError"}},
       "APITimeoutError", "ProviderInternalError"},
      {"zivurovo", ZIVUROVO_RAW_ERROR_NAMES(),
       {{401, "ProviderAuthError"}, {402, "ProviderBillingError"}, {408, "APITimeoutError"},
        {413, "ContextOverflowError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"},
        {502, "ProviderInternalError"}, {503, "ProviderOverloadedError"}, {504, "APITimeoutError"}},
       "APITimeoutError", "APIConnectionError"},
      {"openrouter", ZIVUROVO_RAW_ERROR_NAMES(), {{402, "ProviderBillingError"}, {429, "ProviderRateLimitError"}},
       "APITimeoutError", "APIConnectionError"},
      {"litellm", LITELLM_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {404, "ModelNotFoundError"},
        {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"}, {503, "ProviderOverloadedError"}},
       "APITimeoutError", "APIConnectionError"},
      {"jina", JINA_RAW_ERROR_NAMES(),
       {{401, "ProviderAuthError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"},
        {502, "ProviderOverloadedError"}, {520, "ProviderInternalError"}},
       "APITimeoutError", "APIConnectionError"},
      {"cohere", COHERE_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {404, "ProviderInvalidArgsError"},
        {429, "ProviderRateLimitError"}, {498, "ProviderAuthError"}, {500, "ProviderInternalError"},
        {503, "ProviderOverloadedError"}, {504, "ProviderOverloadedError"}},
       "APITimeoutError", "APIConnectionError"},
      {"twelvelabs", TWELVELABS_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {404, "ModelNotFoundError"},
        {409, "ProviderInvalidArgsError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"}},
       "APITimeoutError", "APIConnectionError"},
      {"voyage", VOYAGE_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {429, "ProviderRateLimitError"},
        {500, "ProviderInternalError"}, {503, "ProviderOverloadedError"}},
       "APITimeoutError", "APIConnectionError"},
      {"xai", XAI_RAW_ERROR_NAMES(),
       {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"}, {403, "ProviderAuthError"},
        {404, "ModelNotFoundError"}, {409, "ProviderConflictError"}, {429, "ProviderRateLimitError"},
        {500, "ProviderInternalError"}, {503, "APIConnectionError"}, {504, "APITimeoutError"}},
       "APITimeoutError", "APIConnectionError"},
  };
  for (const ClientNamesCase& test_case : cases) {
    SCOPED_TRACE(test_case.provider);
    for (const auto& [status, expected] : test_case.statuses) {
      SCOPED_TRACE(status);
      // The table builds a raw error for the status with the message "failed". The full resolve,
      // common strategy included, must then yield the listed class.
      EXPECT_EQ(resolved_class(test_case.provider, test_case.names.status_error(status, "failed")), expected);
    }
    // Every name the client gives by status is one its own strategies read.
    for (const auto& [status, name] : test_case.names.by_status) {
      SCOPED_TRACE(name);
      // This loop walks every status in the table's by_status, not just the listed ones, and
      // leaves the common strategy out. A name that only the common fallback understands therefore
      // fails here, even if it resolves correctly in the loop above.
      EXPECT_TRUE(read_by_provider_strategies(test_case.provider, test_case.names.status_error(status, "failed")));
    }
    // Transport errors carry no status. The table supplies the type name for each failure kind,
    // and the full resolve must give the row's expected class.
    EXPECT_EQ(resolved_class(test_case.provider, test_case.names.transport_error(TransportFailure::timeout, "timed out")),
              test_case.timeout_class);
    EXPECT_EQ(resolved_class(test_case.provider, test_case.names.transport_error(TransportFailure::connect, "refused")),
              test_case.connection_class);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions
