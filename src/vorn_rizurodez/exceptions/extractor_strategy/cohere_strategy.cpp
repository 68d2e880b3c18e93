/*
 * Tables that resolve errors of the Cohere client: twelve exception class names, two message
 * patterns for over-long input, and the names its failures are raised under, by status. Every name
 * in the by-status list is also a key of the exception table, so an error raised under one of them
 * resolves at the exception-name stage. The generic ApiError name has no entry there. The
 * strategy's two methods return copies of these tables, made once on first call.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/cohere_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& COHERE_EXCEPTION_MAPPING() {
  // Client-side mistakes, including 404 and 501, map to invalid arguments, while 503 and 504 both
  // count as overload rather than time-out.
  static const ErrorTable table{
      {"cohere.errors.bad_request_error.BadRequestError", error_factory<ProviderInvalidArgsError>()},
      {"cohere.errors.client_closed_request_error.ClientClosedRequestError", error_factory<ProviderInvalidArgsError>()},
      {"cohere.errors.forbidden_error.ForbiddenError", error_factory<ProviderAuthError>()},
      {"cohere.errors.gateway_timeout_error.GatewayTimeoutError", error_factory<ProviderOverloadedError>()},
      {"cohere.errors.internal_server_error.InternalServerError", error_factory<ProviderInternalError>()},
      {"cohere.errors.invalid_token_error.InvalidTokenError", error_factory<ProviderAuthError>()},
      {"cohere.errors.not_found_error.NotFoundError", error_factory<ProviderInvalidArgsError>()},
      {"cohere.errors.not_implemented_error.NotImplementedError", error_factory<ProviderInvalidArgsError>()},
      {"cohere.errors.service_unavailable_error.ServiceUnavailableError", error_factory<ProviderOverloadedError>()},
      {"cohere.errors.too_many_requests_error.TooManyRequestsError", error_factory<ProviderRateLimitError>()},
      {"cohere.errors.unauthorized_error.UnauthorizedError", error_factory<ProviderAuthError>()},
      {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError", error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

const PatternTable& COHERE_MESSAGE_PATTERN_MAPPING() {
  // Each match is anchored at the message's start and `.` stops at a line feed, so in "input ...
  // too long" the part up to "too" must sit on the first line. Example: "Input text too long for
  // this model" matches the first pattern, case aside, and yields ContextOverflowError; "prompt
  // exceeds maximum context" matches the second.
  static const PatternTable table{
      {R"(.*(input.*too\s+long|text.*too\s+long).*)", error_factory<ContextOverflowError>()},
      {R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)", error_factory<ContextOverflowError>()},
  };
  return table;
}

const RawErrorNames& COHERE_RAW_ERROR_NAMES() {
  // Transport failures keep the HTTP client's names, which HTTP_ERROR_MAPPING resolves to
  // connection and time-out errors.
  static const RawErrorNames names{
      .by_status = {{400, "cohere.errors.bad_request_error.BadRequestError"},
                    {401, "cohere.errors.unauthorized_error.UnauthorizedError"},
                    {403, "cohere.errors.forbidden_error.ForbiddenError"},
                    {404, "cohere.errors.not_found_error.NotFoundError"},
                    {422, "cohere.errors.unprocessable_entity_error.UnprocessableEntityError"},
                    {429, "cohere.errors.too_many_requests_error.TooManyRequestsError"},
                    {498, "cohere.errors.invalid_token_error.InvalidTokenError"},
                    {499, "cohere.errors.client_closed_request_error.ClientClosedRequestError"},
                    {500, "cohere.errors.internal_server_error.InternalServerError"},
                    {501, "cohere.errors.not_implemented_error.NotImplementedError"},
                    {503, "cohere.errors.service_unavailable_error.ServiceUnavailableError"},
                    {504, "cohere.errors.gateway_timeout_error.GatewayTimeoutError"}},
      // Other statuses: the client's generic error, left to the common strategy's status table.
      .client_error = "cohere.core.api_error.ApiError",
      .server_error = "cohere.core.api_error.ApiError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
      .fill_attributes = status_code_and_body_attributes(),
  };
  return names;
}

const ErrorTable& CohereExtractionStrategy::exception_mapping() const {
  // Copy-initialised from the module table on first call and then shared by every instance.
  static const ErrorTable copy = COHERE_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& CohereExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = COHERE_MESSAGE_PATTERN_MAPPING();
  return copy;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
