#pragma once
// Errors of the Google Gen AI client: three message patterns, the HTTP status in the `code`
// attribute (504 added to the shared table), the response headers and the class names.

#include <optional>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const PatternTable& GOOGLE_MESSAGE_PATTERN_MAPPING();
const ErrorTable& GOOGLE_STATUS_CODE_MAPPING();
const ErrorTable& GOOGLE_EXCEPTION_MAPPING();
// How our Google client names its failures; transport failures keep the HTTP client's names,
// which the common strategy resolves.
const RawErrorNames& GOOGLE_RAW_ERROR_NAMES();

class GoogleExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(GoogleExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const ErrorTable& status_code_mapping() const override;

  // `code` when it is an integer; no text is converted.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
  HeaderFields extract_headers(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
