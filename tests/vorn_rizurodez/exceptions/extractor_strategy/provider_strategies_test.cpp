// The strategies of the other providers: raw errors in, error class and debug entry out.
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "strategy_test_support.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/jina_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

using testing::expect_resolutions;
using testing::ResolutionCase;
using testing::retry_after_of;

// Anthropic reads the body's error.type first. overloaded_error and api_error resolve even over a
// 500, and an unknown type such as invalid_request_error falls to the status. An error member that
// is text is not read as a type. "prompt is too long" resolves as an overflow only with the token
// counts; without them status 400 decides.
TEST(AnthropicExtractionStrategy, BodyTypeMessagesStatusesAndNames) {
  const RawErrorNames& names = ANTHROPIC_RAW_ERROR_NAMES();
  // The type sits under error; the expected detail overloaded_error shows that the top-level
  // "type" of "error" is not the one read.
  const Json overloaded = {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  const ResolutionCase cases[] = {
      {"body type beats the status", names.status_error(500, "Overloaded", {}, overloaded), "ProviderOverloadedError",
       {{"response_detail", "overloaded_error"}}},
      {"api_error", names.status_error(500, "boom", {}, {{"error", {{"type", "api_error"}}}}), "ProviderInternalError",
       {{"response_detail", "api_error"}}},
      {"unknown type falls to the status", names.status_error(400, "bad", {}, {{"error", {{"type", "invalid_request_error"}}}}),
       "ProviderInvalidArgsError", {{"status_code", 400}}},
      {"text error member", names.status_error(404, "gone", {}, {{"error", "overloaded_error"}}), "ModelNotFoundError",
       {{"status_code", 404}}},
      {"prompt too long with counts",
       names.status_error(400, "prompt is too long: 210000 tokens > 200000 maximum"), "ContextOverflowError",
       {{"message", R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)"}}},
      {"prompt too long without counts", names.status_error(400, "prompt is too long"), "ProviderInvalidArgsError",
       {{"status_code", 400}}},
      {"credit balance", names.status_error(400, "Your Credit Balance Is Too Low to access the API"),
       "ProviderBillingError", {{"message", ".*credit balance is too low.*"}}},
      {"529 by the shared table", names.status_error(529, "Overloaded"), "ProviderOverloadedError", {{"status_code", 529}}},
      {"the base class itself", {.type_name = "anthropic.AnthropicError"}, "ModelNotFoundError",
       {{"exception_name", "anthropic.AnthropicError"}}},
      {"unknown name", {.type_name = "anthropic.APIStatusError", .message = "teapot"}, ""},
  };
  const AnthropicExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  // A lowercase retry-after header is read: 30 gives 30.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(429, "slow", {{"retry-after", "30"}})), 30);
  // Without a response there are no headers, so there is no hint even with a 429 status attribute.
  EXPECT_EQ(retry_after_of(strategy, {.type_name = "anthropic.RateLimitError", .attributes = {{"status_code", 429}}}),
            std::nullopt);
}

// For Google, 504 is a timeout, other statuses come from the shared table, and message patterns
// beat the status. The code attribute counts as a status only when it is an integer. Text "404"
// resolves nothing, while an unmapped integer 418 leaves the name to decide.
TEST(GoogleExtractionStrategy, MessagesCodesAndNames) {
  const RawErrorNames& names = GOOGLE_RAW_ERROR_NAMES();
  // The input token pattern needs "token" followed by white space. So "input tokens (1200000)"
  // misses it, and status 400 gives invalid args instead of an overflow.
  const ResolutionCase cases[] = {
      {"504 is a timeout", names.status_error(504, "late"), "APITimeoutError", {{"status_code", 504}}},
      {"shared statuses", names.status_error(403, "no"), "ProviderAuthError", {{"status_code", 403}}},
      {"quota with billing beats 429",
       names.status_error(429, "You exceeded your current quota, please check your plan and billing details."),
       "ProviderBillingError", {{"message", "(?i).*exceeded your current quota.*plan and billing details.*"}}},
      {"text code is no status", {.type_name = "google.genai.errors.ClientError", .attributes = {{"code", "404"}}}, ""},
      {"unmapped code falls to the name", {.type_name = "google.genai.errors.GatewayTimeout", .attributes = {{"code", 418}}},
       "APITimeoutError", {{"exception_name", "google.genai.errors.GatewayTimeout"}}},
      {"payload size in bytes", names.status_error(400, "Request payload size exceeds the limit: 20971520 bytes."),
       "ContextOverflowError", {{"message", R"(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)"}}},
      {"input token count",
       names.status_error(400, "The input token count (1200000) exceeds the maximum number of tokens allowed (1048576)."),
       "ContextOverflowError", {{"message", R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)"}}},
      {"plural tokens after input do not qualify",
       names.status_error(400, "The input tokens (1200000) exceeds the maximum number of tokens"),
       "ProviderInvalidArgsError", {{"status_code", 400}}},
      {"aborted is invalid args", {.type_name = "google.genai.errors.Aborted"}, "ProviderInvalidArgsError",
       {{"exception_name", "google.genai.errors.Aborted"}}},
  };
  const GoogleExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  EXPECT_EQ(retry_after_of(strategy, names.status_error(503, "busy", {{"Retry-After", "4"}})), 4);
}

// Bedrock reads its status from response.ResponseMetadata.HTTPStatusCode. A null response,
// metadata that is not a map, or a text status gives no status, and with nothing else to go on, no
// class.
TEST(BedrockExtractionStrategy, ResponseMetadataMessagesAndNames) {
  const RawErrorNames& names = BEDROCK_RAW_ERROR_NAMES();
  // Its status table differs from the others: 404 means invalid args, and 402, 422 and 529 have no
  // entry, so they resolve to nothing. Message patterns still win over the status.
  const ResolutionCase cases[] = {
      {"404 is a bad request here", names.status_error(404, "Could not resolve the foundation model"),
       "ProviderInvalidArgsError", {{"status_code", 404}}},
      {"max length beats the status",
       names.status_error(400, "1 schema violation found, expected maxLength: 100, actual: 250"), "ContextOverflowError",
       {{"message", R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)"}}},
      {"invalid model identifier", names.status_error(400, "The provided model identifier is invalid."),
       "ModelNotFoundError",
       {{"message", R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)"}}},
      {"402 has no entry", names.status_error(402, "pay"), ""},
      {"422 has no entry", names.status_error(422, "odd"), ""},
      {"529 has no entry", names.status_error(529, "busy"), ""},
      {"no response, named", {.type_name = "botocore.exceptions.NoCredentialsError", .message = "Unable to locate credentials"},
       "ProviderAuthError", {{"exception_name", "botocore.exceptions.NoCredentialsError"}}},
      {"response holding no value", {.type_name = "botocore.exceptions.ClientError", .attributes = {{"response", nullptr}}}, ""},
      {"metadata that is no map",
       {.type_name = "botocore.exceptions.ClientError", .attributes = {{"response", {{"ResponseMetadata", "x"}}}}}, ""},
      {"text status",
       {.type_name = "botocore.exceptions.ClientError",
        .attributes = {{"response", {{"ResponseMetadata", {{"HTTPStatusCode", "429"}}}}}}}, ""},
      {"capacity", {.type_name = "botocore.exceptions.CapacityNotAvailableError"}, "ProviderRateLimitError",
       {{"exception_name", "botocore.exceptions.CapacityNotAvailableError"}}},
  };
  const BedrockExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  // A Retry-After header on the response is read; a named error with no response gives no hint.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(429, "Too many requests", {{"Retry-After", "9"}})), 9);
  EXPECT_EQ(retry_after_of(strategy, {.type_name = "botocore.exceptions.CapacityNotAvailableError"}), std::nullopt);
}

// LangChain resolves only from the error_code attribute, matched exactly. Lower case, surrounding
// space and empty text do not match, and a name, message or status without a code gives nothing.
TEST(LangChainExtractionStrategy, ErrorCodesOnly) {
  const ResolutionCase cases[] = {
      {"model not found", {.type_name = "langchain_core.exceptions.LangChainException", .attributes = {{"error_code", "MODEL_NOT_FOUND"}}},
       "ModelNotFoundError", {{"response_detail", "MODEL_NOT_FOUND"}}},
      {"output parsing", {.type_name = "x.E", .attributes = {{"error_code", "OUTPUT_PARSING_FAILURE"}}}, "ProviderInternalError",
       {{"response_detail", "OUTPUT_PARSING_FAILURE"}}},
      {"message coercion", {.type_name = "x.E", .attributes = {{"error_code", "MESSAGE_COERCION_FAILURE"}}},
       "ProviderInvalidArgsError", {{"response_detail", "MESSAGE_COERCION_FAILURE"}}},
      {"lower case", {.type_name = "x.E", .attributes = {{"error_code", "model_not_found"}}}, ""},
      {"surrounding space", {.type_name = "x.E", .attributes = {{"error_code", " MODEL_NOT_FOUND"}}}, ""},
      {"no code, whatever else", {.type_name = "openai.RateLimitError", .message = "rate limit exceeded", .status_code = 429,
                                  .attributes = {{"status_code", 429}}}, ""},
      {"empty code", {.type_name = "x.E", .attributes = {{"error_code", ""}}}, ""},
  };
  const LangChainExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  // No hint here even with a Retry-After of 3 and status 429.
  EXPECT_EQ(retry_after_of(strategy, {.type_name = "x.E", .headers = {{"Retry-After", "3"}},
                                      .attributes = {{"error_code", "MODEL_RATE_LIMIT"}, {"status_code", 429}}}),
            std::nullopt);
}

// xAI maps the gRPC code attribute only in its exact "StatusCode.NAME" text form. CANCELLED and
// UNKNOWN have no entry, and a bare name, another case or the number 14 resolve nothing.
TEST(XAIExtractionStrategy, GrpcStatusText) {
  // Builds an error whose only attribute is code, so every resolution below comes from the code
  // alone.
  auto rpc = [](Json code) {
    return RawProviderErrorArgs{.type_name = "grpc.RpcError", .attributes = {{"code", std::move(code)}}};
  };
  const ResolutionCase cases[] = {
      {"unavailable", rpc("StatusCode.UNAVAILABLE"), "APIConnectionError", {{"response_detail", "StatusCode.UNAVAILABLE"}}},
      {"deadline", rpc("StatusCode.DEADLINE_EXCEEDED"), "APITimeoutError", {{"response_detail", "StatusCode.DEADLINE_EXCEEDED"}}},
      {"exhausted", rpc("StatusCode.RESOURCE_EXHAUSTED"), "ProviderRateLimitError",
       {{"response_detail", "StatusCode.RESOURCE_EXHAUSTED"}}},
      {"aborted", rpc("StatusCode.ABORTED"), "ProviderConflictError", {{"response_detail", "StatusCode.ABORTED"}}},
      {"unimplemented", rpc("StatusCode.UNIMPLEMENTED"), "ProviderInvalidArgsError",
       {{"response_detail", "StatusCode.UNIMPLEMENTED"}}},
      {"data loss", rpc("StatusCode.DATA_LOSS"), "ProviderInternalError", {{"response_detail", "StatusCode.DATA_LOSS"}}},
      {"cancelled", rpc("StatusCode.CANCELLED"), ""},
      {"unknown", rpc("StatusCode.UNKNOWN"), ""},
      {"bare name", rpc("UNAVAILABLE"), ""},
      {"other case", rpc("statuscode.unavailable"), ""},
      {"number", rpc(14), ""},
      {"no code", {.type_name = "grpc.RpcError"}, ""},
  };
  expect_resolutions(XAIExtractionStrategy(), cases);
}

// Jina's own status attribute wins over the response status, a null one falls back to the
// response, and text is ignored. 502, 503, 504 and 529 are overloaded, any other status from 500
// to 599 is internal, and 600 gives nothing. Below 500 only the shared statuses apply, so 401
// resolves and 408 does not.
TEST(JinaExtractionStrategy, StatusRanges) {
  const RawErrorNames& names = JINA_RAW_ERROR_NAMES();
  // Sets only the response status, with no attributes, so the status must be taken from the
  // response.
  auto response_only = [](int status) {
    return RawProviderErrorArgs{.type_name = "httpx.HTTPStatusError", .status_code = status};
  };
  const ResolutionCase cases[] = {
      {"503", names.status_error(503, "busy"), "ProviderOverloadedError", {{"status_code", 503}}},
      {"502", names.status_error(502, "bad gateway"), "ProviderOverloadedError", {{"status_code", 502}}},
      {"504", names.status_error(504, "late"), "ProviderOverloadedError", {{"status_code", 504}}},
      {"529", names.status_error(529, "busy"), "ProviderOverloadedError", {{"status_code", 529}}},
      {"500 from the response", response_only(500), "ProviderInternalError", {{"status_code", 500}}},
      {"501", response_only(501), "ProviderInternalError", {{"status_code", 501}}},
      {"599", response_only(599), "ProviderInternalError", {{"status_code", 599}}},
      {"600", response_only(600), ""},
      {"own status beats the response",
       {.type_name = "x.E", .status_code = 500, .attributes = {{"status", 502}}}, "ProviderOverloadedError",
       {{"status_code", 502}}},
      {"null status reads the response", {.type_name = "x.E", .status_code = 429, .attributes = {{"status", nullptr}}},
       "ProviderRateLimitError", {{"status_code", 429}}},
      {"text status", {.type_name = "x.E", .attributes = {{"status", "503"}}}, ""},
      {"below 500 not shared", names.status_error(408, "slow"), ""},
      {"shared below 500", names.status_error(401, "who"), "ProviderAuthError", {{"status_code", 401}}},
      {"nothing at all", {.type_name = "x.E"}, ""},
  };
  const JinaExtractionStrategy strategy;
  expect_resolutions(strategy, cases);
  // Jina gives no retry hint even with a Retry-After header on a 503.
  EXPECT_EQ(retry_after_of(strategy, names.status_error(503, "busy", {{"Retry-After", "5"}})), std::nullopt);
}

// LiteLLM resolves from the exact full type name alone. Status, body and message are ignored, and
// the same class name under litellm.exceptions does not match.
TEST(NameTableStrategies, LiteLLMCohereTwelveLabsVoyage) {
  const ResolutionCase litellm[] = {
      {"context window is invalid args", {.type_name = "litellm.ContextWindowExceededError"}, "ProviderInvalidArgsError",
       {{"exception_name", "litellm.ContextWindowExceededError"}}},
      {"budget is a rate limit", {.type_name = "litellm.BudgetExceededError"}, "ProviderRateLimitError",
       {{"exception_name", "litellm.BudgetExceededError"}}},
      {"unknown provider", {.type_name = "litellm.LiteLLMUnknownProvider"}, "ModelNotFoundError",
       {{"exception_name", "litellm.LiteLLMUnknownProvider"}}},
      {"status, body and message do not count",
       {.type_name = "litellm.Timeout", .message = "rate limit exceeded", .status_code = 429,
        .body = {{"error", "x"}}, .attributes = {{"status_code", 429}}}, ""},
      {"another module", {.type_name = "litellm.exceptions.RateLimitError"}, ""},
  };
  expect_resolutions(LiteLLMExtractionStrategy(), litellm);

  // Cohere tries its message patterns before the name, and only on the first line. "token limit
  // reached for this minute" matches the token-limit alternative and becomes an overflow despite
  // the rate-limit name. "input too long" on a second line leaves the name to decide.
  const ResolutionCase cohere[] = {
      {"too many requests", {.type_name = "cohere.errors.too_many_requests_error.TooManyRequestsError", .message = "slow down"},
       "ProviderRateLimitError", {{"exception_name", "cohere.errors.too_many_requests_error.TooManyRequestsError"}}},
      {"pattern beats the name",
       {.type_name = "cohere.errors.bad_request_error.BadRequestError", .message = "Input text too long for model"},
       "ContextOverflowError", {{"message", R"(.*(input.*too\s+long|text.*too\s+long).*)"}}},
      {"token limit per minute is still an overflow",
       {.type_name = "cohere.errors.too_many_requests_error.TooManyRequestsError", .message = "token limit reached for this minute"},
       "ContextOverflowError", {{"message", R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)"}}},
      {"gateway timeout is overloaded", {.type_name = "cohere.errors.gateway_timeout_error.GatewayTimeoutError"},
       "ProviderOverloadedError", {{"exception_name", "cohere.errors.gateway_timeout_error.GatewayTimeoutError"}}},
      {"not found is invalid args", {.type_name = "cohere.errors.not_found_error.NotFoundError"}, "ProviderInvalidArgsError",
       {{"exception_name", "cohere.errors.not_found_error.NotFoundError"}}},
      {"phrase on a later line", {.type_name = "cohere.errors.forbidden_error.ForbiddenError", .message = "Request failed\ninput too long"},
       "ProviderAuthError", {{"exception_name", "cohere.errors.forbidden_error.ForbiddenError"}}},
      {"transport error", {.type_name = "httpx.ReadTimeout", .message = "timed out"}, ""},
  };
  expect_resolutions(CohereExtractionStrategy(), cohere);

  // TwelveLabs names match exactly, without submodules. When both patterns match, the first row
  // wins, as "input too long: token length must be less than 77" shows. "maximum tokens per minute
  // reached" counts as an overflow, not a rate limit.
  const ResolutionCase twelvelabs[] = {
      {"rate limit", {.type_name = "twelvelabs.RateLimitError", .message = "slow down"}, "ProviderRateLimitError",
       {{"exception_name", "twelvelabs.RateLimitError"}}},
      {"submodule", {.type_name = "twelvelabs.errors.RateLimitError", .message = "slow down"}, ""},
      {"pattern beats the name", {.type_name = "twelvelabs.RateLimitError", .message = "maximum tokens per minute reached"},
       "ContextOverflowError", {{"message", R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)"}}},
      {"second pattern", {.type_name = "x.E", .message = "text token length must be less than 77"}, "ContextOverflowError",
       {{"message", R"(.*(text|input).*(token\s+length).*(less\s+than).*)"}}},
      {"first pattern wins", {.type_name = "x.E", .message = "input too long: token length must be less than 77"},
       "ContextOverflowError", {{"message", R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)"}}},
      {"conflict is invalid args", {.type_name = "twelvelabs.ConflictError"}, "ProviderInvalidArgsError",
       {{"exception_name", "twelvelabs.ConflictError"}}},
  };
  expect_resolutions(TwelveLabsExtractionStrategy(), twelvelabs);

  // Voyage patterns need "exceeds" or "maximum" before "token". "Batch Token Limit exceeded" has
  // the word after it, so the name decides and gives invalid args.
  const ResolutionCase voyage[] = {
      {"try again is a rate limit", {.type_name = "voyageai.error.TryAgain", .message = "please retry"},
       "ProviderRateLimitError", {{"exception_name", "voyageai.error.TryAgain"}}},
      {"timeout", {.type_name = "voyageai.error.Timeout"}, "APITimeoutError", {{"exception_name", "voyageai.error.Timeout"}}},
      {"pattern beats the name", {.type_name = "voyageai.error.RateLimitError", .message = "maximum tokens per minute reached"},
       "ContextOverflowError", {{"message", R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)"}}},
      {"batch token limit exceeded does not match",
       {.type_name = "voyageai.error.InvalidRequestError", .message = "Batch Token Limit exceeded"},
       "ProviderInvalidArgsError", {{"exception_name", "voyageai.error.InvalidRequestError"}}},
      {"another library", {.type_name = "requests.ConnectionError", .message = "refused"}, ""},
  };
  const VoyageExtractionStrategy voyage_strategy;
  expect_resolutions(voyage_strategy, voyage);
  // Voyage gives no retry hint even with a Retry-After header on a 429.
  EXPECT_EQ(retry_after_of(voyage_strategy, VOYAGE_RAW_ERROR_NAMES().status_error(429, "slow", {{"Retry-After", "5"}})),
            std::nullopt);
}

// A hook that fails reading an attribute skips its stage; it never escapes `parse`.
TEST(ProviderStrategies, FailingAttributeReadsSkipTheStage) {
  // Throws from the status hook and replaces the name table with one entry. A failing read then
  // skips only the status stage, and the name stage still runs.
  class FailingJina : public JinaExtractionStrategy {
   public:
    // Every status read throws, whatever the error.
    std::optional<int> extract_status_code(const RaisedError&) const override {
      throw std::runtime_error("attribute getter failed");
    }
    const ErrorTable& exception_mapping() const override {
      // A function static, so the returned reference outlives the call; only
      // aiohttp.ClientResponseError is mapped.
      static const ErrorTable table{{"aiohttp.ClientResponseError", error_factory<ProviderInternalError>()}};
      return table;
    }
  };
  // Through the status, the 503 would give ProviderOverloadedError. With the read failing, the
  // name aiohttp.ClientResponseError, the type the Jina status_error uses, resolves instead.
  const ResolutionCase cases[] = {
      {"status unreadable", JINA_RAW_ERROR_NAMES().status_error(503, "busy"), "ProviderInternalError",
       {{"exception_name", "aiohttp.ClientResponseError"}}},
  };
  expect_resolutions(FailingJina(), cases);
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::extractor_strategy
