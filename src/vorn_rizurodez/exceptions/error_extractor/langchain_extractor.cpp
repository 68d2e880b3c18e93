/*
 * Builds the LangChain extractor by handing BaseErrorExtractor a fixed list of seven strategy
 * instances. LangChain's own strategy comes first, then OpenAI, Anthropic, Bedrock, Cohere and
 * Google, and the common cross-provider strategy comes last.
 */
#include "vorn_rizurodez/exceptions/error_extractor/langchain_extractor.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

// Makes each strategy once per extractor and holds it as a pointer to const. The base class
// receives the strategies in the listed order, so moving an entry changes which strategy it sees
// first.
LangChainErrorExtractor::LangChainErrorExtractor()
    : BaseErrorExtractor(StrategyList{
          std::make_shared<const extractor_strategy::LangChainExtractionStrategy>(),
          std::make_shared<const extractor_strategy::OpenAIExtractionStrategy>(),
          std::make_shared<const extractor_strategy::AnthropicExtractionStrategy>(),
          std::make_shared<const extractor_strategy::BedrockExtractionStrategy>(),
          std::make_shared<const extractor_strategy::CohereExtractionStrategy>(),
          std::make_shared<const extractor_strategy::GoogleExtractionStrategy>(),
          std::make_shared<const extractor_strategy::CommonExtractionStrategy>(),
      }) {}

}  // namespace vorn_rizurodez::exceptions::error_extractor
