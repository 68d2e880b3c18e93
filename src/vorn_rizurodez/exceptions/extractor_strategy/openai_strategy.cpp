/*
 * Classifies the OpenAI family of errors with three tables: class names, response detail codes and
 * message patterns. Statuses are read from `status_code` or `code`. OPENAI_RAW_ERROR_NAMES writes
 * the attributes these readers consume (`status_code` plus the body's `code`, `type` and `param`),
 * so a raw error built with it takes the same path as a library error. extract_response_detail and
 * extract_status_code split `code` between them: digit text or an integer goes to the status, and
 * other text goes to the detail table. An insufficient_quota code with throttle prose is withheld
 * so that the message patterns decide.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"

#include <memory>

#include "pystyle/regex.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

// openai.APIStatusError, the name given to unlisted 4xx statuses, has no row here. The transport
// names openai.APITimeoutError and openai.APIConnectionError do have rows.
const ErrorTable& OPENAI_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"openai.AuthenticationError", error_factory<ProviderAuthError>()},
      {"openai.BadRequestError", error_factory<ProviderInvalidArgsError>()},
      {"openai.ConflictError", error_factory<ProviderOverloadedError>()},
      {"openai.ContentFilterFinishReasonError", error_factory<ProviderInvalidArgsError>()},
      {"openai.InternalServerError", error_factory<ProviderInternalError>()},
      {"openai.NotFoundError", error_factory<ModelNotFoundError>()},
      {"openai.PermissionDeniedError", error_factory<ProviderAuthError>()},
      {"openai.RateLimitError", error_factory<ProviderRateLimitError>()},
      {"openai.UnprocessableEntityError", error_factory<ProviderInvalidArgsError>()},
      {"openai.APITimeoutError", error_factory<APITimeoutError>()},
      {"openai.APIConnectionError", error_factory<APIConnectionError>()},
  };
  return table;
}

const ErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"context_length_exceeded", error_factory<ContextOverflowError>()},
      {"insufficient_quota", error_factory<ProviderBillingError>()},
      {"model_not_found", error_factory<ModelNotFoundError>()},
      {"no_organization",
       [](const std::string& class_name, const std::exception_ptr& error, DebugInfo debug_info) {
         // Built by hand rather than through error_factory, so the auth error is made by its
         // no_organization constructor, which keeps the class name, the debug info and the
         // original exception.
         return std::make_exception_ptr(ProviderAuthError::no_organization(class_name, std::move(debug_info), error));
       }},
      {"rate_limit_exceeded", error_factory<ProviderRateLimitError>()},
  };
  return table;
}

// Rows are tried in order and the first match wins, so the order carries meaning. For example,
// "Rate limit not set" fails the row before it, which needs a reached, exceeded or limited word.
// It then lands on ProviderInvalidArgsError in the not-set row, before the broader
// rate[\s_-]*limit row further down could take it as a rate limit.
const PatternTable& OPENAI_MESSAGE_PATTERN_MAPPING() {
  static const PatternTable table{
      {R"((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)", error_factory<ProviderAuthError>()},
      {R"((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)",
       error_factory<ProviderAuthError>()},
      {R"((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)", error_factory<ProviderAuthError>()},
      {R"((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)", error_factory<ContextOverflowError>()},
      {R"((?i).*maximum\s+context\s+length.*requested.*tokens.*)", error_factory<ContextOverflowError>()},
      {R"((?i).*billing hard limit has been reached.*)", error_factory<ProviderBillingError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)", error_factory<ProviderBillingError>()},
      {R"((?i).*\benforced spend limit\b.*)", error_factory<ProviderBillingError>()},
      {R"((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)", error_factory<ProviderBillingError>()},
      {R"((?i).*\binsufficient balance\b.*)", error_factory<ProviderBillingError>()},
      {R"((?i).*\binsufficient credits\b.*)", error_factory<ProviderBillingError>()},
      {R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)", error_factory<ProviderRateLimitError>()},
      {R"((?i).*rate\s*limit.*not\s*set.*)", error_factory<ProviderInvalidArgsError>()},
      {R"((?i).*exceeded.*(current )?quota.*)", error_factory<ProviderRateLimitError>()},
      {R"((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)",
       error_factory<ProviderRateLimitError>()},
      {R"((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)", error_factory<ProviderRateLimitError>()},
      {R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)", error_factory<ProviderRateLimitError>()},
      {R"((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)",
       error_factory<ContextOverflowError>()},
      {R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)",
       error_factory<ContextOverflowError>()},
      {R"((?i).*no\s+healthy\s+upstream.*)", error_factory<ProviderInternalError>()},
      {R"((?i).*no endpoints found.*removed during routing.*)", error_factory<ProviderInvalidArgsError>()},
  };
  return table;
}

// A message matching either pattern makes extract_response_detail withhold insufficient_quota, and
// the message table then classifies it. For example, "Exceeded token rate limit" meets the
// reached-or-exceeded rate limit row and becomes ProviderRateLimitError.
const std::vector<std::string>& OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS() {
  static const std::vector<std::string> patterns{
      R"((?i).*exceeded token rate limit.*)",
      R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)",
  };
  return patterns;
}

const RawErrorNames& OPENAI_RAW_ERROR_NAMES() {
  static const RawErrorNames names{
      .by_status = {{400, "openai.BadRequestError"},
                    {401, "openai.AuthenticationError"},
                    {403, "openai.PermissionDeniedError"},
                    {404, "openai.NotFoundError"},
                    {409, "openai.ConflictError"},
                    {422, "openai.UnprocessableEntityError"},
                    {429, "openai.RateLimitError"}},
      .client_error = "openai.APIStatusError",
      .server_error = "openai.InternalServerError",
      .connection = "openai.APIConnectionError",
      .timeout = "openai.APITimeoutError",
      // The status errors carry the status, the body and the body's error fields.
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // A transport failure has no response, so it gets no attributes and status_code stays
            // unset.
            if (transport) return;
            args.attributes["status_code"] = *args.status_code;
            args.attributes["body"] = args.body;
            // The error fields come from body.error when that is a map, and from the body itself
            // otherwise.
            const Json* fields = &args.body;
            if (fields->is_object() && fields->contains("error") && (*fields)["error"].is_object()) {
              fields = &(*fields)["error"];
            }
            // Every key is always written, as null when missing, so `code` exists on each status
            // error. For example, {"error":{"code":"insufficient_quota"}} gives code
            // "insufficient_quota", with type and param null.
            for (const char* key : {"code", "type", "param"}) {
              args.attributes[key] = fields->is_object() && fields->contains(key) ? (*fields)[key] : Json(nullptr);
            }
          },
  };
  return names;
}

std::optional<int> coerce_openai_status_code(const Json* value) {
  // Booleans are refused before the integer check. Integers pass through integer_status with no
  // range check in this function, unlike text.
  if (value == nullptr || value->is_boolean()) return std::nullopt;
  if (value->is_number_integer()) return integer_status(value);
  // Text takes the provider helpers' digit rule, then must lie where an HTTP status can.
  const std::optional<std::int64_t> status = digit_status_code(*value);
  // A digit value such as 42 or 600 is refused here, while 429 is kept.
  if (!status || *status < 100 || *status > 599) return std::nullopt;
  return static_cast<int>(*status);
}

const ErrorTable& OpenAIExtractionStrategy::exception_mapping() const {
  // Each mapping accessor copies its table once, on first call, into a function-local static.
  static const ErrorTable copy = OPENAI_EXCEPTION_MAPPING();
  return copy;
}

const ErrorTable& OpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable copy = OPENAI_RESPONSE_DETAIL_MAPPING();
  return copy;
}

const PatternTable& OpenAIExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = OPENAI_MESSAGE_PATTERN_MAPPING();
  return copy;
}

std::optional<std::string> OpenAIExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  const Json* code = error.attribute("code");
  if (code == nullptr || !code->is_string()) {
    // A numeric code is the status stage's; other kinds name no detail.
    return std::nullopt;
  }
  const auto& text = code->get_ref<const std::string&>();
  // Checked before the digit test. Withholding the detail leaves the throttle to the message
  // patterns rather than to billing.
  if (text == "insufficient_quota" && matches_transient_throttle_prose(error)) return std::nullopt;
  // Digit text such as "503" is a status, which extract_status_code picks up from `code`.
  if (coerce_openai_status_code(code)) return std::nullopt;
  return text;
}

bool OpenAIExtractionStrategy::matches_transient_throttle_prose(const RaisedError& error) const {
  // Compiled once on first call, in the order of OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS; a match
  // on any one of them is enough.
  static const std::vector<std::shared_ptr<const pystyle::Regex>> compiled = [] {
    std::vector<std::shared_ptr<const pystyle::Regex>> regexes;
    for (const std::string& pattern : OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS()) {
      regexes.push_back(std::make_shared<const pystyle::Regex>(pattern, pystyle::IGNORECASE));
    }
    return regexes;
  }();
  const std::string message = extract_message(error);
  for (const auto& regex : compiled) {
    if (regex->match(std::string_view(message))) return true;
  }
  return false;
}

HeaderFields OpenAIExtractionStrategy::extract_headers(const RaisedError& error) const {
  return error.response_headers();
}

std::optional<int> OpenAIExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // A status_code of 0, or one that does not coerce, falls back to `code`. With status_code 0 and
  // code "429", the result is 429.
  if (const std::optional<int> status = coerce_openai_status_code(error.attribute("status_code")); status && *status != 0) {
    return status;
  }
  return coerce_openai_status_code(error.attribute("code"));
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
