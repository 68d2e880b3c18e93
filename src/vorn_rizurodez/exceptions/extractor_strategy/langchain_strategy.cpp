/*
 * Resolves LangChain errors through the detail stage. extract_response_detail returns the
 * `error_code` string as the key, and response_detail_mapping serves a once-made copy of the
 * seven-row code table.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/langchain_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

const ErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"INVALID_PROMPT_INPUT", error_factory<ProviderInvalidArgsError>()},
      {"INVALID_TOOL_RESULTS", error_factory<ProviderInvalidArgsError>()},
      {"MESSAGE_COERCION_FAILURE", error_factory<ProviderInvalidArgsError>()},
      {"MODEL_AUTHENTICATION", error_factory<ProviderAuthError>()},
      {"MODEL_NOT_FOUND", error_factory<ModelNotFoundError>()},
      {"MODEL_RATE_LIMIT", error_factory<ProviderRateLimitError>()},
      {"OUTPUT_PARSING_FAILURE", error_factory<ProviderInternalError>()},
  };
  return table;
}

const ErrorTable& LangChainExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable copy = LANGCHAIN_RESPONSE_DETAIL_MAPPING();
  return copy;
}

std::optional<std::string> LangChainExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  const Json* code = error.attribute("error_code");
  // A missing, null or non-string code gives no key at all; a numeric code is not turned into
  // text.
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
