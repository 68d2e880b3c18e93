#pragma once
// Errors of the AWS SDK core while talking to Bedrock: the status and headers of the
// `response` map's "ResponseMetadata" ("HTTPStatusCode", "HTTPHeaders"), three message
// patterns, a status table of its own and the SDK's exception class names.

#include <optional>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& BEDROCK_EXCEPTION_MAPPING();
const PatternTable& BEDROCK_MESSAGE_PATTERN_MAPPING();
// How our Bedrock client names its failures: a status error is the SDK's client error with
// the response map the SDK attaches.
const RawErrorNames& BEDROCK_RAW_ERROR_NAMES();

class BedrockExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(BedrockExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  // Not derived from the shared table: 404 is a bad request here, and 402, 422 and 529 are
  // not listed.
  const ErrorTable& status_code_mapping() const override;

  HeaderFields extract_headers(const RaisedError& error) const override;
  // response["ResponseMetadata"]["HTTPStatusCode"] when it is an integer.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
