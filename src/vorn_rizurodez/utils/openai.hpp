#pragma once
// Helpers shared by the invokers of the OpenAI family: reading a provider-reported HTTP
// status, turning an error payload that arrives inside a reply or a stream into a raisable
// error, and the model-id path of an OpenAI-compatible endpoint.
//
//   coerce_openai_status_code(Json("0429"));   // 429
//   coerce_openai_status_code(Json(true));     // nothing: a boolean is never a status
//
//   throw build_openai_embedded_error(payload["message"], payload["code"]);
//   // a RawProviderError named "builtins.Exception" with the attributes "code",
//   // "status_code" and "body", which the OpenAI extraction strategy reads like any
//   // failure of the client
//
//   get_openai_model_id_path("https://api.openai.com/v1/");   // nothing: the default endpoint
//   get_openai_model_id_path("http://localhost:8000/v1/");    // the URL as given

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::utils {

using Json = nlohmann::ordered_json;

// The text of an embedded error whose payload carries no message.
inline constexpr std::string_view OPENAI_EMBEDDED_ERROR_DEFAULT_MESSAGE =
    "The model provider reported an error in the response.";
// The type name of an embedded error: a plain error of the host, not of the client library.
inline constexpr std::string_view OPENAI_EMBEDDED_ERROR_TYPE_NAME = "builtins.Exception";

// The integer HTTP status a provider-supplied code or status code carries: an integer as it
// is (no range check: 0, negative numbers and numbers above 599 pass), a non-empty text of
// ASCII digits as its value (leading zeros allowed). Nothing for a boolean, a float, any
// other text (a sign, a blank, a decimal point, non-ASCII digits), null and anything else,
// and for a value beyond the 64-bit range.
std::optional<std::int64_t> coerce_openai_status_code(const Json& value);

// A new, not yet raised, error for an error payload reported inside a reply or a stream.
// Its text is `message` when that is true by the host's truth test (a non-string message
// is shown in its text form), else OPENAI_EMBEDDED_ERROR_DEFAULT_MESSAGE. Attributes:
// "code" (unchanged), "status_code" (the coerced `status_code` when it is non-zero, else
// the coerced `code`; null when neither gives one), "body" (unchanged). It has no response.
exceptions::RawProviderError build_openai_embedded_error(const Json& message, const Json& code,
                                                         const Json& status_code = nullptr, const Json& body = nullptr);

// The model-id path of an OpenAI-compatible endpoint: nothing for the default OpenAI
// endpoint (trailing slashes ignored, nothing else normalised), otherwise `base_url`
// unchanged, trailing slashes included.
std::optional<std::string> get_openai_model_id_path(std::string_view base_url);

}  // namespace vorn_rizurodez::utils
