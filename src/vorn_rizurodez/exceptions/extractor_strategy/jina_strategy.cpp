/*
 * Classifies Jina errors by HTTP status alone. JINA_STATUS_CODE_MAPPING builds one table on first
 * use, and status_code_mapping hands out a static copy of it. extract_status_code supplies the
 * key, preferring the `status` attribute that the filler in JINA_RAW_ERROR_NAMES writes for
 * responses.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/jina_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& JINA_STATUS_CODE_MAPPING() {
  static const ErrorTable table = [] {
    ErrorTable merged;
    // The table is seeded first with 500 through 599. The shared rows and then the overloaded rows
    // are set after it, so they take precedence for the statuses they name.
    for (int status = HTTP_SERVER_ERROR_MIN; status < HTTP_SERVER_ERROR_MAX; ++status) {
      merged.set(status, error_factory<ProviderInternalError>());
    }
    for (const auto& [key, factory] : HTTP_STATUS_TO_EXCEPTION_MAP().rows()) merged.set(key, factory);
    for (const int status : HTTP_OVERLOADED_STATUSES) merged.set(status, error_factory<ProviderOverloadedError>());
    return merged;
  }();
  return table;
}

const RawErrorNames& JINA_RAW_ERROR_NAMES() {
  static const RawErrorNames names{
      .by_status = {},
      .client_error = "aiohttp.ClientResponseError",
      .server_error = "aiohttp.ClientResponseError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Dereferencing is sound here: only status_error passes no transport failure, and it
            // always sets status_code. Transport errors get no `status`.
            if (!transport) args.attributes["status"] = *args.status_code;
          },
  };
  return names;
}

const ErrorTable& JinaExtractionStrategy::status_code_mapping() const {
  static const ErrorTable copy = JINA_STATUS_CODE_MAPPING();
  return copy;
}

std::optional<int> JinaExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // A null `status` is treated as absent and falls through to the response status. A non-null one
  // decides alone through integer_status.
  if (const Json* status = error.attribute("status"); status != nullptr && !status->is_null()) {
    return integer_status(status);
  }
  return error.response_status();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
