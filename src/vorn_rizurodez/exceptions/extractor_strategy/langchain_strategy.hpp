#pragma once
// Errors of the LangChain framework, by the framework's own `error_code` attribute (matched
// exactly). Errors without one pass on to the provider strategies that follow this one.

#include <optional>
#include <string>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING();

class LangChainExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(LangChainExtractionStrategy)

  const ErrorTable& response_detail_mapping() const override;
  // `error_code` as it is (text only).
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
