/*
 * Tables for the TwelveLabs client: exception class names to error factories, message regexes that
 * mark context overflows, and the names and attributes the client gives each status and transport
 * failure. The strategy class hands out its own copies of the first two tables.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/twelvelabs_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& TWELVELABS_EXCEPTION_MAPPING() {
  // Built once on first call; several names share a factory, e.g. BadRequest, Conflict and
  // UnprocessableEntity all give ProviderInvalidArgsError.
  static const ErrorTable table{
      {"twelvelabs.APIConnectionError", error_factory<APIConnectionError>()},
      {"twelvelabs.APIError", error_factory<ProviderInternalError>()},
      {"twelvelabs.APITimeoutError", error_factory<APITimeoutError>()},
      {"twelvelabs.AuthenticationError", error_factory<ProviderAuthError>()},
      {"twelvelabs.BadRequestError", error_factory<ProviderInvalidArgsError>()},
      {"twelvelabs.ConflictError", error_factory<ProviderInvalidArgsError>()},
      {"twelvelabs.InternalServerError", error_factory<ProviderInternalError>()},
      {"twelvelabs.NotFoundError", error_factory<ModelNotFoundError>()},
      {"twelvelabs.PermissionDeniedError", error_factory<ProviderAuthError>()},
      {"twelvelabs.RateLimitError", error_factory<ProviderRateLimitError>()},
      {"twelvelabs.UnprocessableEntityError", error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

const PatternTable& TWELVELABS_MESSAGE_PATTERN_MAPPING() {
  // The first pattern takes text with "too long", "exceed" or "exceeds" later followed by
  // "length", or "maximum" later followed by "token"; the second covers text or input messages
  // naming a token length that must be "less than" a limit.
  static const PatternTable table{
      {R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)", error_factory<ContextOverflowError>()},
      {R"(.*(text|input).*(token\s+length).*(less\s+than).*)", error_factory<ContextOverflowError>()},
  };
  return table;
}

const RawErrorNames& TWELVELABS_RAW_ERROR_NAMES() {
  // Each status name is a key of the exception table above, so a 409 named ConflictError resolves
  // to ProviderInvalidArgsError; the client_error name "twelvelabs.APIStatusError" has no row
  // there.
  static const RawErrorNames names{
      .by_status = {{400, "twelvelabs.BadRequestError"},
                    {401, "twelvelabs.AuthenticationError"},
                    {403, "twelvelabs.PermissionDeniedError"},
                    {404, "twelvelabs.NotFoundError"},
                    {409, "twelvelabs.ConflictError"},
                    {422, "twelvelabs.UnprocessableEntityError"},
                    {429, "twelvelabs.RateLimitError"}},
      // Other 4xx: the client's status error, left to the common strategy's status table.
      .client_error = "twelvelabs.APIStatusError",
      .server_error = "twelvelabs.InternalServerError",
      .connection = "twelvelabs.APIConnectionError",
      .timeout = "twelvelabs.APITimeoutError",
      .fill_attributes = status_code_and_body_attributes(),
  };
  return names;
}

const ErrorTable& TwelveLabsExtractionStrategy::exception_mapping() const {
  // Copied once from the shared table on first call; every later call returns the same object.
  static const ErrorTable copy = TWELVELABS_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& TwelveLabsExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = TWELVELABS_MESSAGE_PATTERN_MAPPING();
  return copy;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
