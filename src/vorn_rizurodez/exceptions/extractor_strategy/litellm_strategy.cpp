/*
 * Resolves LiteLLM errors by class name. exception_mapping serves a copy of the name table, and
 * LITELLM_RAW_ERROR_NAMES gives statuses the same class names, so a raw error from status_error
 * finds a row. For example, 429 becomes litellm.RateLimitError and so ProviderRateLimitError. An
 * unlisted 418 takes the client name litellm.BadRequestError and resolves to
 * ProviderInvalidArgsError.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/litellm_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& LITELLM_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"litellm.AuthenticationError", error_factory<ProviderAuthError>()},
      {"litellm.BadRequestError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.BudgetExceededError", error_factory<ProviderRateLimitError>()},
      {"litellm.ContentPolicyViolationError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.ContextWindowExceededError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.InternalServerError", error_factory<ProviderInternalError>()},
      {"litellm.InvalidRequestError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.JSONSchemaValidationError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.LiteLLMUnknownProvider", error_factory<ModelNotFoundError>()},
      {"litellm.NotFoundError", error_factory<ModelNotFoundError>()},
      {"litellm.RateLimitError", error_factory<ProviderRateLimitError>()},
      {"litellm.ServiceUnavailableError", error_factory<ProviderOverloadedError>()},
      {"litellm.UnprocessableEntityError", error_factory<ProviderInvalidArgsError>()},
      {"litellm.UnsupportedParamsError", error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

const RawErrorNames& LITELLM_RAW_ERROR_NAMES() {
  // 403 shares the name of 401, so both resolve to ProviderAuthError. 503 is listed, so it reaches
  // ProviderOverloadedError. 500, 502 and every other status outside 400 to 499 fall to
  // litellm.InternalServerError.
  static const RawErrorNames names{
      .by_status = {{400, "litellm.BadRequestError"},
                    {401, "litellm.AuthenticationError"},
                    {403, "litellm.AuthenticationError"},
                    {404, "litellm.NotFoundError"},
                    {422, "litellm.UnprocessableEntityError"},
                    {429, "litellm.RateLimitError"},
                    {503, "litellm.ServiceUnavailableError"}},
      .client_error = "litellm.BadRequestError",
      .server_error = "litellm.InternalServerError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Transport errors get no `status_code` attribute, and their httpx names have no row
            // in the exception table.
            if (!transport) args.attributes["status_code"] = *args.status_code;
          },
  };
  return names;
}

const ErrorTable& LiteLLMExtractionStrategy::exception_mapping() const {
  static const ErrorTable copy = LITELLM_EXCEPTION_MAPPING();
  return copy;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
