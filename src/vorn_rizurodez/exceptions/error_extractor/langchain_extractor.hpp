#pragma once
// The extractor for errors raised through LangChain: LangChain's own error codes first, then
// the strategies of the providers it may wrap (OpenAI, Anthropic, Bedrock, Cohere, Google),
// the cross-provider strategy last. The registry's LangChain row is made by
// make_provider_extractor from the same strategies; this class is its hand-written twin.

#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

class LangChainErrorExtractor : public BaseErrorExtractor {
 public:
  LangChainErrorExtractor();
  std::string_view class_name() const noexcept override { return "LangChainErrorExtractor"; }
};

}  // namespace vorn_rizurodez::exceptions::error_extractor
