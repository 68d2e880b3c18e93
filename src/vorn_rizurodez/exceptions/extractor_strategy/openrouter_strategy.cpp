/*
 * Adapts the OpenAI strategy to the routing service. Its detail table adds the in-flight budget
 * limit source, and its status table lays 402 and 408 over the shared HTTP table.
 * extract_response_detail tries the body's limit source before the OpenAI reading of `code`. The
 * body readers walk nested maps through member, which returns nullptr at any missing member or
 * non-map, so a chain of lookups needs only one check at the end.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/openrouter_strategy.hpp"

#include <initializer_list>

#include "pystyle/text.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

// The member of a map, or nullptr for a missing member or a value that is no map.
const Json* member(const Json* container, std::string_view key) {
  if (container == nullptr || !container->is_object()) return nullptr;
  const auto found = container->find(key);
  // Returns an address inside the container, which stays valid only as long as that Json value
  // lives.
  return found == container->end() ? nullptr : &*found;
}

bool is_map(const Json* value) { return value != nullptr && value->is_object(); }

// The body's "error" map when it has one, else the body itself.
const Json* error_payload(const Json* body) {
  const Json* error = member(body, "error");
  // A string or other non-map `error` is ignored, and the body itself is searched.
  return is_map(error) ? error : body;
}

}  // namespace

const ErrorTable& OPENROUTER_STATUS_CODE_MAPPING() {
  static const ErrorTable table{
      {402, error_factory<ProviderBillingError>()},
      {408, error_factory<APITimeoutError>()},
  };
  return table;
}

const ErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {std::string(OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE), error_factory<ProviderRateLimitError>()},
  };
  return table;
}

const ErrorTable& OPENROUTER_ERROR_TYPE_MAPPING() {
  static const ErrorTable table{
      {"max_tokens_exceeded", error_factory<ContextOverflowError>()},
      {"context_length_exceeded", error_factory<ContextOverflowError>()},
      {"token_limit_exceeded", error_factory<ContextOverflowError>()},
      {"string_too_long", error_factory<ContextOverflowError>()},
      {"image_too_large", error_factory<ContextOverflowError>()},
      {"image_not_found", error_factory<ProviderInvalidArgsError>()},
      {"content_policy_violation", error_factory<ProviderInvalidArgsError>()},
      {"refusal", error_factory<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_MODERATION_ERROR_TYPE), error_factory<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE), error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

std::optional<std::string> extract_openrouter_limit_source(const Json* body) {
  if (!is_map(body)) return std::nullopt;
  // For example, {"error":{"metadata":{"limit_source":"openrouter_in_flight_budget"}}} yields that
  // text, which the detail table maps to ProviderRateLimitError.
  const Json* limit_source = member(member(error_payload(body), "metadata"), "limit_source");
  if (limit_source == nullptr || !limit_source->is_string()) return std::nullopt;
  return limit_source->get<std::string>();
}

std::optional<std::string> extract_openrouter_error_type(const Json* body) {
  if (!is_map(body)) return std::nullopt;
  // Searched in the order detail, error, body, and within each, metadata.error_type before
  // error_type. The first string wins, so a detail.error_type beats a top-level one.
  for (const Json* container : {member(body, "detail"), member(body, "error"), body}) {
    if (!is_map(container)) continue;
    for (const Json* source : {member(container, "metadata"), container}) {
      const Json* error_type = member(source, "error_type");
      if (error_type != nullptr && error_type->is_string()) return error_type->get<std::string>();
    }
  }
  const Json* metadata = member(error_payload(body), "metadata");
  if (!is_map(metadata)) return std::nullopt;
  // Reached only when no error_type string was found. Truthy reasons are checked first, so a body
  // with both reasons and patterns reads as moderation.
  if (const Json* reasons = member(metadata, "reasons"); reasons != nullptr && pystyle::truthy(*reasons)) {
    return std::string(OPENROUTER_MODERATION_ERROR_TYPE);
  }
  if (const Json* patterns = member(metadata, "patterns"); patterns != nullptr && pystyle::truthy(*patterns)) {
    return std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE);
  }
  return std::nullopt;
}

const ErrorTable& OpenRouterOpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable merged = [] {
    // Starts from the OpenAI detail rows and adds the limit-source row.
    ErrorTable table = OPENAI_RESPONSE_DETAIL_MAPPING();
    for (const auto& [key, factory] : OPENROUTER_RESPONSE_DETAIL_MAPPING().rows()) table.set(key, factory);
    return table;
  }();
  return merged;
}

const ErrorTable& OpenRouterOpenAIExtractionStrategy::status_code_mapping() const {
  static const ErrorTable merged = [] {
    // The OpenAI strategy keeps the shared status table.
    ErrorTable table = HTTP_STATUS_TO_EXCEPTION_MAP();
    // 402 and 408 are set over whatever the shared table holds for those statuses.
    for (const auto& [key, factory] : OPENROUTER_STATUS_CODE_MAPPING().rows()) table.set(key, factory);
    return table;
  }();
  return merged;
}

std::optional<std::string> OpenRouterOpenAIExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  // An empty limit source counts as none, so the OpenAI reading of `code` decides.
  if (auto limit_source = extract_openrouter_limit_source(error.attribute("body")); limit_source && !limit_source->empty()) {
    return limit_source;
  }
  return OpenAIExtractionStrategy::extract_response_detail(error);
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
