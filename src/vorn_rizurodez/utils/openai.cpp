/*
 * Builds OpenAI-family helper values: an HTTP status from a provider code, a raisable error from
 * an error payload embedded in a reply, and the model-id path of an endpoint. The error builder
 * runs its status-code and code inputs through the same coercion.
 */
#include "vorn_rizurodez/utils/openai.hpp"

#include <utility>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::utils {

std::optional<std::int64_t> coerce_openai_status_code(const Json& value) {
  return exceptions::extractor_strategy::digit_status_code(value);
}

exceptions::RawProviderError build_openai_embedded_error(const Json& message, const Json& code,
                                                         const Json& status_code, const Json& body) {
  std::string text;
  // A falsy message such as null gets the default text; a string is used as is, and anything else
  // is shown in its text form.
  if (!pystyle::truthy(message)) {
    text = OPENAI_EMBEDDED_ERROR_DEFAULT_MESSAGE;
  } else if (message.is_string()) {
    text = message.get<std::string>();
  } else {
    text = pystyle::str_of(message);
  }

  std::optional<std::int64_t> status = coerce_openai_status_code(status_code);
  // A status of 0 counts as absent: status_code "0" with code 429 yields 429.
  if (!status || *status == 0) status = coerce_openai_status_code(code);

  Json attributes = Json::object();
  attributes["code"] = code;
  attributes["status_code"] = status ? Json(*status) : Json(nullptr);
  attributes["body"] = body;
  return exceptions::RawProviderError({
      .type_name = std::string(OPENAI_EMBEDDED_ERROR_TYPE_NAME),
      .message = std::move(text),
      .attributes = std::move(attributes),
  });
}

std::optional<std::string> get_openai_model_id_path(std::string_view base_url) {
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == OPENAI_DEFAULT_URL) return std::nullopt;
  return std::string(base_url);
}

}  // namespace vorn_rizurodez::utils
