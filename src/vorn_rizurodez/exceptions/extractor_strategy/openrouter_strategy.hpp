#pragma once
// The OpenAI strategy with the routing service's meanings: 402 is exhausted credits
// (billing), 408 a request timeout, and the in-flight budget limit source a transient rate
// limit. Also the body readers and tables that the ZivuRovo strategy shares.
//
// The routing service reports why it limited a request in `metadata.limit_source`, at the top
// of the body or under its `error` member, and the error type at `detail.error_type`,
// `error.metadata.error_type`, `error.error_type` or a top-level `error_type`; moderation and
// guardrail errors carry `metadata.reasons` and `metadata.patterns` instead.

#include <optional>
#include <string>
#include <string_view>

#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

inline constexpr std::string_view OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE = "openrouter_in_flight_budget";
inline constexpr std::string_view OPENROUTER_MODERATION_ERROR_TYPE = "moderation";
inline constexpr std::string_view OPENROUTER_GUARDRAIL_ERROR_TYPE = "guardrail";

const ErrorTable& OPENROUTER_STATUS_CODE_MAPPING();
const ErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING();
const ErrorTable& OPENROUTER_ERROR_TYPE_MAPPING();

// The limit source text of an error body, or nothing. Never fails on a body of another shape.
std::optional<std::string> extract_openrouter_limit_source(const Json* body);
// The error type text of an error body ("moderation" or "guardrail" for errors that carry
// reasons or patterns), or nothing. Never fails on a body of another shape.
std::optional<std::string> extract_openrouter_error_type(const Json* body);

class OpenRouterOpenAIExtractionStrategy : public OpenAIExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(OpenRouterOpenAIExtractionStrategy)

  const ErrorTable& response_detail_mapping() const override;
  const ErrorTable& status_code_mapping() const override;
  // Any non-empty limit source of the body, else the OpenAI reading of `code`.
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
