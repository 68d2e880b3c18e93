#pragma once
// Errors of the Voyage AI client: one message pattern first, then the exception class names. No
// status and no headers are read, so no retry-after hint is recorded.

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& VOYAGE_EXCEPTION_MAPPING();
const PatternTable& VOYAGE_MESSAGE_PATTERN_MAPPING();
// How our Voyage AI client names its failures.
const RawErrorNames& VOYAGE_RAW_ERROR_NAMES();

class VoyageExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(VoyageExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
