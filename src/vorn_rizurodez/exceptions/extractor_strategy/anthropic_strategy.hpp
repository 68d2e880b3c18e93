#pragma once
// Errors of the Anthropic client: the error type of the body ({"error": {"type": ...}}), the
// `status_code` attribute and the response headers, two message patterns and the class names.

#include <optional>
#include <string>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING();
const PatternTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING();
const ErrorTable& ANTHROPIC_EXCEPTION_MAPPING();
// How our Anthropic client names its failures; transport failures keep the HTTP client's
// names, which the common strategy resolves.
const RawErrorNames& ANTHROPIC_RAW_ERROR_NAMES();

class AnthropicExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(AnthropicExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const ErrorTable& response_detail_mapping() const override;

  // body["error"]["type"] when the body and its error are maps and the type is text.
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
  // `status_code` when it is an integer.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
  HeaderFields extract_headers(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
