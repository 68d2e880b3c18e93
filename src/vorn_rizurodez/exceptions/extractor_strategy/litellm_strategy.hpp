#pragma once
// Errors of the LiteLLM library, recognised by their class name alone.

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& LITELLM_EXCEPTION_MAPPING();
// How a LiteLLM backend names its failures; transport failures keep the HTTP client's names,
// which the common strategy resolves.
const RawErrorNames& LITELLM_RAW_ERROR_NAMES();

class LiteLLMExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(LiteLLMExtractionStrategy)
  const ErrorTable& exception_mapping() const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
