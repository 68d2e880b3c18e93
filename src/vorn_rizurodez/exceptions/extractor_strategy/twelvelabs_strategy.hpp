#pragma once
// Errors of the TwelveLabs client: message patterns first, then the exception class names. No
// status and no headers are read, so no retry-after hint is recorded.

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& TWELVELABS_EXCEPTION_MAPPING();
const PatternTable& TWELVELABS_MESSAGE_PATTERN_MAPPING();
// How our TwelveLabs client names its failures.
const RawErrorNames& TWELVELABS_RAW_ERROR_NAMES();

class TwelveLabsExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(TwelveLabsExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
