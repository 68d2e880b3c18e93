/*
 * Strategy tables for the ZivuRovo SDK, built from the shared tables with ZivuRovo rows laid on
 * top. The status and exception tables come from the common HTTP tables, each built once on first
 * call. The response detail is read from the body with the routing-service readers, limit source
 * first and error type second, and the status from the "status" attribute that the fill step
 * writes.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/zivurovo_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& ZIVUROVO_STATUS_CODE_MAPPING() {
  // The shared status table with four overrides: 402 as billing, 408 and 504 as time-outs, 413 as
  // context overflow.
  static const ErrorTable table = [] {
    ErrorTable merged = HTTP_STATUS_TO_EXCEPTION_MAP();
    merged.set(402, error_factory<ProviderBillingError>());
    merged.set(408, error_factory<APITimeoutError>());
    merged.set(413, error_factory<ContextOverflowError>());
    merged.set(504, error_factory<APITimeoutError>());
    return merged;
  }();
  return table;
}

const ErrorTable& ZIVUROVO_EXCEPTION_MAPPING() {
  static const ErrorTable table = [] {
    ErrorTable merged;
    // The SDK's transport is `httpx2`: the shared transport names under that module.
    for (const auto& [key, factory] : HTTP_ERROR_MAPPING().rows()) {
      std::string name = key.get<std::string>();
      // Replaces the first "httpx." (six characters) with "httpx2.": "httpx.ReadTimeout" becomes
      // "httpx2.ReadTimeout"; names without it are kept unchanged.
      if (const auto at = name.find("httpx."); at != std::string::npos) name.replace(at, 6, "httpx2.");
      merged.set(std::move(name), factory);
    }
    // The SDK's own classes, set after the renamed transport rows.
    merged.set("zivurovo_sdk._core.errors.ZivuRovoAPIConnectionError", error_factory<APIConnectionError>());
    merged.set("zivurovo_sdk._core.errors.ZivuRovoAPITimeoutError", error_factory<APITimeoutError>());
    merged.set("zivurovo_sdk._core.errors.ZivuRovoInternalServerError", error_factory<ProviderInternalError>());
    merged.set("zivurovo_sdk._core.errors.ZivuRovoAPIResponseValidationError", error_factory<ProviderInternalError>());
    return merged;
  }();
  return table;
}

const RawErrorNames& ZIVUROVO_RAW_ERROR_NAMES() {
  // by_status is empty, so no status gets a class name of its own; the client_error name
  // ZivuRovoAPIStatusError also has no row in the exception table.
  static const RawErrorNames names{
      .by_status = {},
      .client_error = "zivurovo_sdk._core.errors.ZivuRovoAPIStatusError",
      .server_error = "zivurovo_sdk._core.errors.ZivuRovoInternalServerError",
      .connection = "zivurovo_sdk._core.errors.ZivuRovoAPIConnectionError",
      .timeout = "zivurovo_sdk._core.errors.ZivuRovoAPITimeoutError",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Records the status under "status", the key extract_status_code reads; status_code
            // must be set whenever there is no transport failure.
            if (transport) return;
            args.attributes["status"] = *args.status_code;
            args.attributes["body"] = args.body;
          },
  };
  return names;
}

const ErrorTable& ZivuRovoExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable merged = [] {
    // OpenRouter's response-detail rows with its error-type rows set over them, so both kinds of
    // detail resolve in one table.
    ErrorTable table = OPENROUTER_RESPONSE_DETAIL_MAPPING();
    for (const auto& [key, factory] : OPENROUTER_ERROR_TYPE_MAPPING().rows()) table.set(key, factory);
    return table;
  }();
  return merged;
}

const PatternTable& ZivuRovoExtractionStrategy::message_pattern_mapping() const {
  // Flags a max_tokens_exceeded marker in the message as a context overflow.
  static const PatternTable table{{".*max_tokens_exceeded", error_factory<ContextOverflowError>()}};
  return table;
}

const ErrorTable& ZivuRovoExtractionStrategy::status_code_mapping() const {
  static const ErrorTable copy = ZIVUROVO_STATUS_CODE_MAPPING();
  return copy;
}

const ErrorTable& ZivuRovoExtractionStrategy::exception_mapping() const {
  static const ErrorTable copy = ZIVUROVO_EXCEPTION_MAPPING();
  return copy;
}

std::optional<std::string> ZivuRovoExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  const Json* body = error.attribute("body");
  // An empty limit source counts as none, so the body's error type is tried instead.
  if (auto limit_source = extract_openrouter_limit_source(body); limit_source && !limit_source->empty()) {
    return limit_source;
  }
  return extract_openrouter_error_type(body);
}

std::optional<int> ZivuRovoExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // Only an integer that fits an int counts; a text "429" gives nothing.
  return integer_status(error.attribute("status"));
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
