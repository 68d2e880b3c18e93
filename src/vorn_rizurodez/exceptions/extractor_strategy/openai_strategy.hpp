#pragma once
// The OpenAI family's errors: OpenAI itself and the OpenAI-compatible endpoints and proxies.
//
// Attributes read: `code` (the error code, or the HTTP status as an integer or digit text on
// compatible endpoints), `status_code`, and the response headers. "insufficient_quota" is
// billing on OpenAI but a transient token throttle on Azure: with throttle prose in the
// message the code is left to the message patterns, which classify the throttle.

#include <optional>
#include <string>
#include <vector>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& OPENAI_EXCEPTION_MAPPING();
const ErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING();
const PatternTable& OPENAI_MESSAGE_PATTERN_MAPPING();
const std::vector<std::string>& OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS();
// How our OpenAI-family clients name their failures.
const RawErrorNames& OPENAI_RAW_ERROR_NAMES();

// An HTTP status as a provider reported it: an integer as it is, a text of ASCII digits as its
// value when that is an HTTP status (100 to 599); nothing for a boolean or anything else.
std::optional<int> coerce_openai_status_code(const Json* value);

class OpenAIExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(OpenAIExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const ErrorTable& response_detail_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;

  // `code` unless it is numeric (left to the status stage); nothing for "insufficient_quota"
  // with throttle prose.
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
  // Whether the message (its first line) reads as a transient token throttle.
  virtual bool matches_transient_throttle_prose(const RaisedError& error) const;
  HeaderFields extract_headers(const RaisedError& error) const override;
  // `status_code` when it gives a non-zero status, else `code`.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
