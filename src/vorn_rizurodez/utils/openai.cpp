#include "vorn_rizurodez/utils/openai.hpp"

#include <limits>
#include <utility>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/constants.hpp"

namespace vorn_rizurodez::utils {

std::optional<std::int64_t> coerce_openai_status_code(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::int64_t status = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    if (status > (std::numeric_limits<std::int64_t>::max() - (digit - '0')) / 10) return std::nullopt;
    status = status * 10 + (digit - '0');
  }
  return status;
}

exceptions::RawProviderError build_openai_embedded_error(const Json& message, const Json& code,
                                                         const Json& status_code, const Json& body) {
  std::string text;
  if (!pystyle::truthy(message)) {
    text = OPENAI_EMBEDDED_ERROR_DEFAULT_MESSAGE;
  } else if (message.is_string()) {
    text = message.get<std::string>();
  } else {
    text = pystyle::str_of(message);
  }

  std::optional<std::int64_t> status = coerce_openai_status_code(status_code);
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
