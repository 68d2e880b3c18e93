// The OpenAI, routing-service and ZivuRovo strategies: raw errors in, error class and debug
// entry out.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "strategy_test_support.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/zivurovo_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

using testing::expect_resolutions;
using testing::ResolutionCase;
using testing::retry_after_of;

// Throttle wording that shows message patterns overriding an insufficient_quota code. It holds
// both "rate limit" and "exceeded", so the lookahead pattern that needs both of them matches it.
const char* const kThrottle = "Requests to the deployment have exceeded token rate limit of your current tier.";

// The cases fix the order of lookups. A known body code wins over the status and the name, unless
// the first line of the message matches a throttle pattern. A status_code attribute wins over
// code, and code stands in for a status only when it is an integer or all-digit text. The name
// table is the last resort.
TEST(OpenAIExtractionStrategy, ResolvesCodesMessagesStatusesAndNames) {
  // status_error, as called in this file, takes a status and a message, then optional headers and
  // an optional body. The code cases put their code in the body under error.code.
  const RawErrorNames& names = OPENAI_RAW_ERROR_NAMES();
  // Each case is a label, the raw error, the expected class name and the expected debug entry. An
  // empty class name with no entry means the strategy must leave the error unresolved. Example:
  // status_code 0 is treated as no status, so code "503" is coerced and gives
  // ProviderOverloadedError. By contrast, "+429" and the twenty-digit text yield no status at all.
  const ResolutionCase cases[] = {
      {"code beats status and name",
       names.status_error(400, "bad", {}, {{"error", {{"code", "context_length_exceeded"}}}}), "ContextOverflowError",
       {{"response_detail", "context_length_exceeded"}}},
      {"insufficient_quota is billing",
       names.status_error(429, "You exceeded your quota.", {}, {{"error", {{"code", "insufficient_quota"}}}}),
       "ProviderBillingError", {{"response_detail", "insufficient_quota"}}},
      {"insufficient_quota with throttle prose is left to the patterns",
       names.status_error(429, kThrottle, {}, {{"error", {{"code", "insufficient_quota"}}}}), "ProviderRateLimitError",
       {{"message", R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)"}}},
      {"throttle prose after a line break does not count",
       names.status_error(429, std::string("Quota problem.\n") + kThrottle, {}, {{"error", {{"code", "insufficient_quota"}}}}),
       "ProviderBillingError", {{"response_detail", "insufficient_quota"}}},
      {"tokens per minute prose is a throttle too",
       {.type_name = "openai.RateLimitError", .message = "Limit on tokens per min reached",
        .attributes = {{"code", "insufficient_quota"}}},
       "ProviderRateLimitError", {{"message", R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)"}}},
      {"no_organization variant", {.type_name = "openai.APIError", .attributes = {{"code", "no_organization"}}},
       "ProviderAuthError", {{"response_detail", "no_organization"}}},
      {"integer code is a status", {.type_name = "x.Error", .attributes = {{"code", 429}}}, "ProviderRateLimitError",
       {{"status_code", 429}}},
      {"digit-text code is a status", {.type_name = "x.Error", .attributes = {{"code", "429"}}}, "ProviderRateLimitError",
       {{"status_code", 429}}},
      {"boolean code is neither detail nor status", {.type_name = "x.Error", .attributes = {{"code", true}}}, ""},
      {"status_code 0 falls back to code", {.type_name = "x.Error", .attributes = {{"status_code", 0}, {"code", "503"}}},
       "ProviderOverloadedError", {{"status_code", 503}}},
      {"digit-text status_code", {.type_name = "x.Error", .attributes = {{"status_code", "404"}}}, "ModelNotFoundError",
       {{"status_code", 404}}},
      {"status_code wins over code", {.type_name = "x.Error", .attributes = {{"status_code", 401}, {"code", 429}}},
       "ProviderAuthError", {{"status_code", 401}}},
      {"text status outside the HTTP range is no status",
       {.type_name = "openai.ConflictError", .attributes = {{"status_code", "99999999999999999999"}}},
       "ProviderOverloadedError", {{"exception_name", "openai.ConflictError"}}},
      {"non-ASCII digits are no status", {.type_name = "x.Error", .attributes = {{"status_code", "\xd9\xa4\xd9\xa0\xd9\xa4"}}}, ""},
      {"signed text is no status", {.type_name = "x.Error", .attributes = {{"status_code", "+429"}}}, ""},
      {"conflict is overloaded", {.type_name = "openai.ConflictError"}, "ProviderOverloadedError",
       {{"exception_name", "openai.ConflictError"}}},
      {"requested and max tokens, ending on a request",
       {.type_name = "x.Error", .message = "Requested 9000 tokens, max 8192 tokens per request"}, "ContextOverflowError",
       {{"message", R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)"}}},
      {"the same counts per minute are a rate limit",
       {.type_name = "x.Error", .message = "Requested 9000 tokens, max 8192 tokens per minute"}, "ProviderRateLimitError",
       {{"message", R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)"}}},
      {"quota with plan and billing details is billing",
       {.type_name = "openai.RateLimitError", .message = "You exceeded your current quota, please check your plan and billing details."},
       "ProviderBillingError", {{"message", "(?i).*exceeded your current quota.*plan and billing details.*"}}},
      {"rate limit not set", {.type_name = "x.Error", .message = "Rate limit not set for this key"},
       "ProviderInvalidArgsError", {{"message", R"((?i).*rate\s*limit.*not\s*set.*)"}}},
      {"unknown name stays unresolved", {.type_name = "openai.APIStatusError", .message = "teapot"}, ""},
  };
  // The strategy is a temporary that lives until the end of this statement, which covers every
  // case run inside expect_resolutions.
  expect_resolutions(OpenAIExtractionStrategy(), cases);
}

TEST(OpenAIExtractionStrategy, RetryAfterFromTheResponseHeaders) {
  const OpenAIExtractionStrategy strategy;
  const RawErrorNames& names = OPENAI_RAW_ERROR_NAMES();
  // A plain Retry-After in seconds comes back unchanged: 12 gives 12.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(429, "slow down", {{"Retry-After", "12"}})), 12);
  // retry-after-ms becomes whole seconds without truncating: 1500 ms is 1.5 s and comes back as 2.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(503, "busy", {{"retry-after-ms", "1500"}})), 2);
  // No response: no headers, no hint.
  EXPECT_EQ(retry_after_of(strategy, {.type_name = "x.Error", .attributes = {{"code", 429}}}), std::nullopt);
}

// coerce_openai_status_code takes a pointer to a JSON value and accepts only integers or plain
// ASCII digit text. Leading zeros are allowed ("0404" gives 404). Text outside 100 to 599 ("99",
// "600"), signs, spaces, floats such as 429.0, booleans, null, arrays and 2^40 give no status.
// Integer 0 still comes back as 0; treating it as absent is left to the strategy, as the
// "status_code 0" case above shows.
TEST(CoerceOpenAIStatusCode, IntegersAndDigitTextOnly) {
  // Each case pairs an input JSON value with the expected result, nullopt where the value is
  // refused.
  const struct {
    Json value;
    std::optional<int> expected;
  } cases[] = {
      {429, 429}, {0, 0}, {"503", 503}, {"0404", 404}, {"", std::nullopt}, {"42a", std::nullopt},
      {" 429", std::nullopt}, {"-1", std::nullopt}, {"99", std::nullopt}, {"600", std::nullopt},
      {true, std::nullopt}, {429.0, std::nullopt}, {nullptr, std::nullopt}, {Json::array({429}), std::nullopt},
      {std::int64_t{1} << 40, std::nullopt},
  };
  for (const auto& test_case : cases) {
    // The cases carry no labels, so tracing the dumped JSON names the failing input.
    SCOPED_TRACE(test_case.value.dump());
    EXPECT_EQ(coerce_openai_status_code(&test_case.value), test_case.expected);
  }
  // A null pointer, meaning no attribute at all, is a separate input from a JSON null value, and
  // it also gives nullopt.
  EXPECT_EQ(coerce_openai_status_code(nullptr), std::nullopt);
}

// OpenRouter reads the body's limit_source before anything else, so openrouter_in_flight_budget
// gives a rate limit even over a 402 that would be billing. Any other non-empty limit source stops
// the code lookup: insufficient_quota is ignored and status 429 decides. An empty limit source, or
// a body that is plain text, lets the code decide.
TEST(OpenRouterOpenAIExtractionStrategy, LimitSourceFirstAndItsOwnStatuses) {
  // The limit source nests under error.metadata, the first place the body reader looks.
  const Json in_flight = {{"error", {{"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}}};
  const ResolutionCase cases[] = {
      {"in-flight budget beats a billing status",
       {.type_name = "openai.APIStatusError", .status_code = 402, .attributes = {{"status_code", 402}, {"body", in_flight}}},
       "ProviderRateLimitError", {{"response_detail", "openrouter_in_flight_budget"}}},
      {"402 is billing", {.type_name = "openai.APIStatusError", .attributes = {{"status_code", 402}}},
       "ProviderBillingError", {{"status_code", 402}}},
      {"408 is a timeout", {.type_name = "openai.APIStatusError", .attributes = {{"status_code", 408}}},
       "APITimeoutError", {{"status_code", 408}}},
      {"another limit source hides the code",
       {.type_name = "openai.APIStatusError",
        .attributes = {{"code", "insufficient_quota"}, {"status_code", 429},
                       {"body", {{"metadata", {{"limit_source", "key_budget"}}}}}}},
       "ProviderRateLimitError", {{"status_code", 429}}},
      {"empty limit source falls back to the code",
       {.type_name = "openai.APIStatusError",
        .attributes = {{"code", "insufficient_quota"}, {"body", {{"metadata", {{"limit_source", ""}}}}}}},
       "ProviderBillingError", {{"response_detail", "insufficient_quota"}}},
      {"text body falls back to the code", {.type_name = "x.Error", .attributes = {{"code", "model_not_found"}, {"body", "oops"}}},
       "ModelNotFoundError", {{"response_detail", "model_not_found"}}},
  };
  expect_resolutions(OpenRouterOpenAIExtractionStrategy(), cases);
}

// Both readers take a pointer to the body and return nullopt for a null pointer, for text and for
// an array. limit_source comes from error.metadata, and from the top-level metadata only when
// error is not an object. An error object without metadata hides the top level, while error text
// does not. A limit source that is not text counts as none.
TEST(OpenRouterBodyReaders, LimitSourceAndErrorType) {
  // Each row checks both readers on one body, so a single body can test the limit source and the
  // error type at once.
  const struct {
    std::string label;
    Json body;
    std::optional<std::string> limit_source;
    // For error_type, detail.error_type beats error.error_type and error.metadata.error_type, and
    // error.error_type beats a top-level error_type. A value that is not text is passed over for
    // the next place. Failing those, non-empty metadata reasons give "moderation", and non-empty
    // patterns with empty reasons give "guardrail".
    std::optional<std::string> error_type;
  } cases[] = {
      {"text body", "text", std::nullopt, std::nullopt},
      {"list body", Json::array({1}), std::nullopt, std::nullopt},
      {"limit source under error", {{"error", {{"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}}},
       "openrouter_in_flight_budget", std::nullopt},
      {"top-level limit source", {{"metadata", {{"limit_source", "x"}}}}, "x", std::nullopt},
      {"error map hides the top level", {{"error", Json::object()}, {"metadata", {{"limit_source", "x"}, {"reasons", {"r"}}}}},
       std::nullopt, std::nullopt},
      {"error text does not hide the top level", {{"error", "boom"}, {"metadata", {{"limit_source", "x"}}}}, "x", std::nullopt},
      {"numeric limit source", {{"metadata", {{"limit_source", 3}}}}, std::nullopt, std::nullopt},
      {"detail wins over error metadata",
       {{"detail", {{"error_type", "refusal"}}}, {"error", {{"metadata", {{"error_type", "image_too_large"}}}}}},
       std::nullopt, "refusal"},
      {"error wins over the top level", {{"error_type", "a"}, {"error", {{"error_type", "b"}}}}, std::nullopt, "b"},
      {"non-text type is passed over", {{"error", {{"error_type", 3}, {"metadata", {{"error_type", "c"}}}}}},
       std::nullopt, "c"},
      {"reasons mean moderation", {{"error", {{"metadata", {{"reasons", {"hate"}}, {"patterns", {"p"}}}}}}},
       std::nullopt, "moderation"},
      {"patterns mean guardrail", {{"error", {{"metadata", {{"reasons", Json::array()}, {"patterns", {"p"}}}}}}},
       std::nullopt, "guardrail"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    EXPECT_EQ(extract_openrouter_limit_source(&test_case.body), test_case.limit_source);
    EXPECT_EQ(extract_openrouter_error_type(&test_case.body), test_case.error_type);
  }
  // Null pointers, meaning no body, give nothing from either reader.
  EXPECT_EQ(extract_openrouter_limit_source(nullptr), std::nullopt);
  EXPECT_EQ(extract_openrouter_error_type(nullptr), std::nullopt);
}

// ZivuRovo checks the body first, then the status, then message patterns and names. An
// openrouter_in_flight_budget limit source beats both the error type and a 402, and an error type
// beats 413. An unknown limit source ends the body stage, so the error type beside it is ignored
// and 500 decides. Its status must be an integer; text "503" falls through to the name.
TEST(ZivuRovoExtractionStrategy, BodyStatusMessageAndNames) {
  const RawErrorNames& names = ZIVUROVO_RAW_ERROR_NAMES();
  // Its own status table maps 402 to billing, 408 and 504 to timeouts and 413 to an overflow, and
  // leaves 401 to the shared statuses.
  const ResolutionCase cases[] = {
      {"402 is billing", names.status_error(402, "pay", {}, Json::object()), "ProviderBillingError", {{"status_code", 402}}},
      {"408 is a timeout", names.status_error(408, "slow"), "APITimeoutError", {{"status_code", 408}}},
      {"504 is a timeout", names.status_error(504, "slow"), "APITimeoutError", {{"status_code", 504}}},
      {"413 is an overflow", names.status_error(413, "big"), "ContextOverflowError", {{"status_code", 413}}},
      {"401 as shared", names.status_error(401, "who"), "ProviderAuthError", {{"status_code", 401}}},
      {"limit source beats the error type and the status",
       names.status_error(402, "x", {},
                          {{"error", {{"error_type", "image_too_large"},
                                      {"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}}}),
       "ProviderRateLimitError", {{"response_detail", "openrouter_in_flight_budget"}}},
      {"error type beats the status",
       names.status_error(413, "x", {}, {{"detail", {{"error_type", "content_policy_violation"}}}}),
       "ProviderInvalidArgsError", {{"response_detail", "content_policy_violation"}}},
      {"unknown limit source ends the stage",
       names.status_error(500, "x", {},
                          {{"error", {{"error_type", "image_too_large"}, {"metadata", {{"limit_source", "other"}}}}}}),
       "ProviderInternalError", {{"status_code", 500}}},
      {"text status is no status",
       {.type_name = "zivurovo_sdk._core.errors.ZivuRovoAPITimeoutError", .attributes = {{"status", "503"}}},
       "APITimeoutError", {{"exception_name", "zivurovo_sdk._core.errors.ZivuRovoAPITimeoutError"}}},
      {"pattern on the first line", {.type_name = "x.Error", .message = "Upstream said MAX_TOKENS_EXCEEDED"},
       "ContextOverflowError", {{"message", ".*max_tokens_exceeded"}}},
      {"pattern after a line break", {.type_name = "x.Error", .message = "Upstream failed\nmax_tokens_exceeded"}, ""},
      {"its own transport names", {.type_name = "httpx2.ReadTimeout"}, "APITimeoutError",
       {{"exception_name", "httpx2.ReadTimeout"}}},
      {"the shared transport names are not its own", {.type_name = "httpx.ReadTimeout"}, ""},
      {"validation failure without status", {.type_name = "zivurovo_sdk._core.errors.ZivuRovoAPIResponseValidationError"},
       "ProviderInternalError", {{"exception_name", "zivurovo_sdk._core.errors.ZivuRovoAPIResponseValidationError"}}},
      {"status goes before the name", names.status_error(503, "busy"), "ProviderOverloadedError", {{"status_code", 503}}},
      {"unknown status and name", names.status_error(418, "teapot"), ""},
  };
  // Its transport names are its own: httpx2.ReadTimeout resolves but httpx.ReadTimeout does not.
  // Its single message pattern is tried only on the first line, ignoring case.
  const ZivuRovoExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  // It reads no headers: no hint even for a retryable 503.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(503, "busy", {{"Retry-After", "5"}})), std::nullopt);
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::extractor_strategy
