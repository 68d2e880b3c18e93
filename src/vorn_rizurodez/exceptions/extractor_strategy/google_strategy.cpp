/*
 * Tables and hooks for errors of the Google Gen AI client. The status stage reads the `code`
 * attribute, which fill_attributes sets from the response status for every non-transport failure.
 * It looks that status up in the shared status table plus 504, and statuses that table lacks fall
 * through to the exception-name table. Each by-status raw name is a key of that table, but the
 * generic ClientError and ServerError names are not.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const PatternTable& GOOGLE_MESSAGE_PATTERN_MAPPING() {
  // Example: "Input token count (1200000) exceeds the maximum number of tokens allowed" matches
  // the second pattern and gives ContextOverflowError. A quota message that goes on to mention
  // plan and billing details gives ProviderBillingError.
  static const PatternTable table{
      {R"(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)", error_factory<ContextOverflowError>()},
      {R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)", error_factory<ContextOverflowError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)", error_factory<ProviderBillingError>()},
  };
  return table;
}

const ErrorTable& GOOGLE_STATUS_CODE_MAPPING() {
  static const ErrorTable table = [] {
    // Copying first leaves the shared table unchanged. 504 is absent from it, so set appends a row
    // mapping it to APITimeoutError; 504 is not a retry-after status, so these errors get no hint.
    ErrorTable merged = HTTP_STATUS_TO_EXCEPTION_MAP();
    merged.set(504, error_factory<APITimeoutError>());
    return merged;
  }();
  return table;
}

const ErrorTable& GOOGLE_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"google.genai.errors.Aborted", error_factory<ProviderInvalidArgsError>()},
      {"google.genai.errors.AlreadyExists", error_factory<ProviderInvalidArgsError>()},
      {"google.genai.errors.BadGateway", error_factory<ProviderInternalError>()},
      {"google.genai.errors.DataLoss", error_factory<ProviderInternalError>()},
      {"google.genai.errors.DeadlineExceeded", error_factory<APITimeoutError>()},
      {"google.genai.errors.FailedPrecondition", error_factory<ProviderInvalidArgsError>()},
      {"google.genai.errors.Forbidden", error_factory<ProviderAuthError>()},
      {"google.genai.errors.GatewayTimeout", error_factory<APITimeoutError>()},
      {"google.genai.errors.InternalServerError", error_factory<ProviderInternalError>()},
      {"google.genai.errors.InvalidArgument", error_factory<ProviderInvalidArgsError>()},
      {"google.genai.errors.NotFound", error_factory<ModelNotFoundError>()},
      {"google.genai.errors.OutOfRange", error_factory<ProviderInvalidArgsError>()},
      {"google.genai.errors.PermissionDenied", error_factory<ProviderAuthError>()},
      {"google.genai.errors.ResourceExhausted", error_factory<ProviderRateLimitError>()},
      {"google.genai.errors.TooManyRequests", error_factory<ProviderRateLimitError>()},
      {"google.genai.errors.Unauthenticated", error_factory<ProviderAuthError>()},
  };
  return table;
}

const RawErrorNames& GOOGLE_RAW_ERROR_NAMES() {
  static const RawErrorNames names{
      .by_status = {{400, "google.genai.errors.InvalidArgument"},
                    {401, "google.genai.errors.Unauthenticated"},
                    {403, "google.genai.errors.PermissionDenied"},
                    {404, "google.genai.errors.NotFound"},
                    {409, "google.genai.errors.AlreadyExists"},
                    {412, "google.genai.errors.FailedPrecondition"},
                    {429, "google.genai.errors.ResourceExhausted"},
                    {500, "google.genai.errors.InternalServerError"},
                    {502, "google.genai.errors.BadGateway"},
                    {504, "google.genai.errors.DeadlineExceeded"}},
      .client_error = "google.genai.errors.ClientError",
      .server_error = "google.genai.errors.ServerError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Transport failures get no `code`, so the status stage yields nothing for them and
            // their HTTP client names are left to HTTP_ERROR_MAPPING.
            if (transport) return;
            args.attributes["code"] = *args.status_code;
            args.attributes["details"] = args.body;
          },
  };
  return names;
}

const ErrorTable& GoogleExtractionStrategy::exception_mapping() const {
  // Each table the strategy returns is a copy of its module table, made once on first call.
  static const ErrorTable copy = GOOGLE_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& GoogleExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = GOOGLE_MESSAGE_PATTERN_MAPPING();
  return copy;
}

const ErrorTable& GoogleExtractionStrategy::status_code_mapping() const {
  static const ErrorTable copy = GOOGLE_STATUS_CODE_MAPPING();
  return copy;
}

std::optional<int> GoogleExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // This is the attribute that fill_attributes fills from the response status, so both the status
  // stage and the retry-after hint depend on it.
  return integer_status(error.attribute("code"));
}

HeaderFields GoogleExtractionStrategy::extract_headers(const RaisedError& error) const {
  // Unlike the base, this supplies the response headers, from which apply_retry_after reads the
  // hint on 429 or 503.
  return error.response_headers();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
