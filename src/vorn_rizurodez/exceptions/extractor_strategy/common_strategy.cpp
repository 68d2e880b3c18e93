/*
 * Supplies the shared transport-failure table and reads the status from the response the raw error
 * carries, so status errors resolve through the base's default status table.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& HTTP_ERROR_MAPPING() {
  // The connection and time-out names that the Cohere and Google raw-error names use,
  // httpx.ConnectError and httpx.ReadTimeout, are both keys here.
  static const ErrorTable table{
      {"httpx.RemoteProtocolError", error_factory<APIConnectionError>()},
      {"httpx.ConnectError", error_factory<APIConnectionError>()},
      {"httpx.ReadError", error_factory<APIConnectionError>()},
      {"httpx.WriteError", error_factory<APIConnectionError>()},
      {"httpx.CloseError", error_factory<APIConnectionError>()},
      {"httpx.ProxyError", error_factory<APIConnectionError>()},
      {"httpx.ConnectTimeout", error_factory<APITimeoutError>()},
      {"httpx.ReadTimeout", error_factory<APITimeoutError>()},
      {"httpx.WriteTimeout", error_factory<APITimeoutError>()},
      {"httpx.PoolTimeout", error_factory<APITimeoutError>()},
  };
  return table;
}

const ErrorTable& CommonExtractionStrategy::exception_mapping() const {
  static const ErrorTable copy = HTTP_ERROR_MAPPING();
  return copy;
}

std::optional<int> CommonExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // The value becomes an integer key for the status table and, for 429 or 503, also lets
  // apply_retry_after look for a hint.
  return error.response_status();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
