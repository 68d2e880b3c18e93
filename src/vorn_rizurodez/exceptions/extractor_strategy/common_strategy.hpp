#pragma once
// The cross-provider strategy: transport failures of the HTTP client, named in its terms
// ("httpx.ConnectTimeout", ...), and HTTP status errors, by the status of the response the
// error carries. It asks the base's four stages with the default status table; it reads no
// headers, so an error it resolves never carries a retry-after hint.
//
//   CommonExtractionStrategy strategy;
//   std::exception_ptr error = strategy.parse(raw, "OpenAILMInvoker");   // null when unresolved

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

// Transport failures of the HTTP client by exception name: connection errors give
// APIConnectionError, time-outs APITimeoutError. Other strategies copy it.
const ErrorTable& HTTP_ERROR_MAPPING();

class CommonExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(CommonExtractionStrategy)

  const ErrorTable& exception_mapping() const override;
  // The status of the response the error carries; nothing without a response.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
