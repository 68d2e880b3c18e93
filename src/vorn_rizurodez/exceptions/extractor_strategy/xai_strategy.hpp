#pragma once
// Errors of the xAI client by the gRPC status of the failed call, carried as the `code`
// attribute in its text form ("StatusCode.UNAVAILABLE").

#include <optional>
#include <string>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& GRPC_STATUS_CODE_MAPPING();
// How our xAI client names its failures: every failure is an RPC error whose `code` is the
// gRPC status that the HTTP status or the transport failure stands for.
const RawErrorNames& XAI_RAW_ERROR_NAMES();

class XAIExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(XAIExtractionStrategy)

  const ErrorTable& response_detail_mapping() const override;
  // The text form of `code`: the text itself, anything else as JSON (which names no status).
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
