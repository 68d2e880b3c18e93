/*
 * Tables for the Voyage AI client: class names to error factories, one context-overflow message
 * pattern, and the names and attributes the client gives each failure. The strategy class hands
 * out its own copies of the first two tables.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/voyage_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& VOYAGE_EXCEPTION_MAPPING() {
  // RateLimitError and TryAgain both give ProviderRateLimitError, and ServiceUnavailableError is
  // the only row giving ProviderOverloadedError.
  static const ErrorTable table{
      {"voyageai.error.APIConnectionError", error_factory<APIConnectionError>()},
      {"voyageai.error.APIError", error_factory<ProviderInternalError>()},
      {"voyageai.error.AuthenticationError", error_factory<ProviderAuthError>()},
      {"voyageai.error.InvalidRequestError", error_factory<ProviderInvalidArgsError>()},
      {"voyageai.error.MalformedRequestError", error_factory<ProviderInvalidArgsError>()},
      {"voyageai.error.RateLimitError", error_factory<ProviderRateLimitError>()},
      {"voyageai.error.ServerError", error_factory<ProviderInternalError>()},
      {"voyageai.error.ServiceUnavailableError", error_factory<ProviderOverloadedError>()},
      {"voyageai.error.Timeout", error_factory<APITimeoutError>()},
      {"voyageai.error.TryAgain", error_factory<ProviderRateLimitError>()},
  };
  return table;
}

const PatternTable& VOYAGE_MESSAGE_PATTERN_MAPPING() {
  // Matches "too long", "exceed" or "exceeds" later followed by "token", or "maximum" later
  // followed by "token"; "maximum 512 tokens allowed" is one such text.
  static const PatternTable table{
      {R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)", error_factory<ContextOverflowError>()},
  };
  return table;
}

const RawErrorNames& VOYAGE_RAW_ERROR_NAMES() {
  // 401 and 403 share AuthenticationError, and every named status is a key of the exception table,
  // so 503 ends as ProviderOverloadedError.
  static const RawErrorNames names{
      .by_status = {{400, "voyageai.error.InvalidRequestError"},
                    {401, "voyageai.error.AuthenticationError"},
                    {403, "voyageai.error.AuthenticationError"},
                    {422, "voyageai.error.MalformedRequestError"},
                    {429, "voyageai.error.RateLimitError"},
                    {500, "voyageai.error.ServerError"},
                    {503, "voyageai.error.ServiceUnavailableError"}},
      .client_error = "voyageai.error.InvalidRequestError",
      .server_error = "voyageai.error.ServerError",
      .connection = "voyageai.error.APIConnectionError",
      .timeout = "voyageai.error.Timeout",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Nothing after a transport failure; otherwise the status goes under "http_status" and
            // the body under "json_body", and status_code must be set because it is dereferenced.
            if (transport) return;
            args.attributes["http_status"] = *args.status_code;
            args.attributes["json_body"] = args.body;
          },
  };
  return names;
}

const ErrorTable& VoyageExtractionStrategy::exception_mapping() const {
  // Copied once from the shared table on first call; later calls return the same object.
  static const ErrorTable copy = VOYAGE_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& VoyageExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = VOYAGE_MESSAGE_PATTERN_MAPPING();
  return copy;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
