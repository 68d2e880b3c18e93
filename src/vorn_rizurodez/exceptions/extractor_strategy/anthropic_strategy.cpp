/*
 * Maps failures from the Anthropic client onto the package's error types using three lookup tables
 * and three extractor overrides. ANTHROPIC_EXCEPTION_MAPPING is keyed by client class name.
 * ANTHROPIC_RESPONSE_DETAIL_MAPPING is keyed by the error type found in the body, and
 * ANTHROPIC_MESSAGE_PATTERN_MAPPING by regular expressions over the message.
 * ANTHROPIC_RAW_ERROR_NAMES works in the other direction: it gives the class name to report for an
 * HTTP status or a transport failure. Each table is a function-local static, built on first call
 * and then returned by reference.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/anthropic_strategy.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"overloaded_error", error_factory<ProviderOverloadedError>()},
      {"api_error", error_factory<ProviderInternalError>()},
  };
  return table;
}

const PatternTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING() {
  static const PatternTable table{
      {R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)", error_factory<ContextOverflowError>()},
      {R"(.*credit balance is too low.*)", error_factory<ProviderBillingError>()},
  };
  return table;
}

const ErrorTable& ANTHROPIC_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"anthropic.AnthropicError", error_factory<ModelNotFoundError>()},
      {"anthropic.AuthenticationError", error_factory<ProviderAuthError>()},
      {"anthropic.BadRequestError", error_factory<ProviderInvalidArgsError>()},
      {"anthropic.InternalServerError", error_factory<ProviderInternalError>()},
      {"anthropic.NotFoundError", error_factory<ModelNotFoundError>()},
      {"anthropic.RateLimitError", error_factory<ProviderRateLimitError>()},
      {"anthropic.ServiceUnavailableError", error_factory<ProviderOverloadedError>()},
      {"anthropic.UnprocessableEntityError", error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

const RawErrorNames& ANTHROPIC_RAW_ERROR_NAMES() {
  // by_status names the class for eight listed statuses; the extractors below read back the `body`
  // and `status_code` attributes.
  static const RawErrorNames names{
      .by_status = {{400, "anthropic.BadRequestError"},
                    {401, "anthropic.AuthenticationError"},
                    {403, "anthropic.PermissionDeniedError"},
                    {404, "anthropic.NotFoundError"},
                    {422, "anthropic.UnprocessableEntityError"},
                    {429, "anthropic.RateLimitError"},
                    {503, "anthropic.ServiceUnavailableError"},
                    {529, "anthropic.OverloadedError"}},
      // Other statuses (409 among them) get the generic status error, which no table names.
      .client_error = "anthropic.APIStatusError",
      .server_error = "anthropic.InternalServerError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
      .fill_attributes = status_code_and_body_attributes(),
  };
  return names;
}

const ErrorTable& AnthropicExtractionStrategy::exception_mapping() const {
  // Each override keeps its own static copy of the shared table, made once on first call, so later
  // calls return the same reference.
  static const ErrorTable copy = ANTHROPIC_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& AnthropicExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = ANTHROPIC_MESSAGE_PATTERN_MAPPING();
  return copy;
}

const ErrorTable& AnthropicExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable copy = ANTHROPIC_RESPONSE_DETAIL_MAPPING();
  return copy;
}

std::optional<std::string> AnthropicExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  const Json* body = error.attribute("body");
  // A missing or wrongly typed level at any step yields nullopt; for {"error": {"type":
  // "overloaded_error"}} the result is "overloaded_error", a key of
  // ANTHROPIC_RESPONSE_DETAIL_MAPPING that leads to ProviderOverloadedError.
  if (body == nullptr || !body->is_object()) return std::nullopt;
  const auto inner = body->find("error");
  if (inner == body->end() || !inner->is_object()) return std::nullopt;
  const auto type = inner->find("type");
  if (type == inner->end() || !type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

std::optional<int> AnthropicExtractionStrategy::extract_status_code(const RaisedError& error) const {
  return integer_status(error.attribute("status_code"));
}

HeaderFields AnthropicExtractionStrategy::extract_headers(const RaisedError& error) const {
  return error.response_headers();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
