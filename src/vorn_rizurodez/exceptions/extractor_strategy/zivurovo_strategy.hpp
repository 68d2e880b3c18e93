#pragma once
// Errors of the ZivuRovo SDK, called directly or through the routing service: the routing
// service's limit source and error types from the `body` attribute, the HTTP status from the
// `status` attribute (an integer), the SDK's and its `httpx2` transport's class names.

#include <optional>
#include <string>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& ZIVUROVO_STATUS_CODE_MAPPING();
const ErrorTable& ZIVUROVO_EXCEPTION_MAPPING();
// How our ZivuRovo client names its failures.
const RawErrorNames& ZIVUROVO_RAW_ERROR_NAMES();

class ZivuRovoExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(ZivuRovoExtractionStrategy)

  const ErrorTable& response_detail_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const ErrorTable& status_code_mapping() const override;
  const ErrorTable& exception_mapping() const override;

  // A non-empty limit source of the body, else its error type.
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
  // `status` when it is an integer.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
