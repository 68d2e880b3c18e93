#pragma once
// Decides whether a text is a base64-encoded media payload and, when it is, gives its bytes.
//
//   auto bytes = base64_to_bytes(input);                  // std::optional<std::string>
//   if (bytes) attachment = Attachment::from_bytes(*bytes);
//   else       keep `input` as text
//
// Only strict base64 counts (RFC 4648 alphabet, whole groups of four, "=" only at the
// end); the decoded bytes are returned when libmagic's MIME type for them matches one of
// the shell-style patterns (case-sensitive). Anything else, a libmagic failure included,
// gives nothing: the caller keeps its text. Failures are logged, never raised.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::utils {

inline const std::vector<std::string>& DEFAULT_BASE64_ALLOWED_MIMETYPES() {
  static const std::vector<std::string> patterns{"image/*", "audio/*", "video/*"};
  return patterns;
}

// `allowed_mimetypes` absent (std::nullopt) turns the MIME test off: every text that
// decodes gives its bytes.
std::optional<std::string> base64_to_bytes(std::string_view value);
std::optional<std::string> base64_to_bytes(std::string_view value,
                                           const std::optional<std::vector<std::string>>& allowed_mimetypes);
// A JSON value: RizurodezValueError "Input must be a string. Pass a string and retry."
// unless it is a text.
std::optional<std::string> base64_json_to_bytes(const nlohmann::ordered_json& value,
                                                const std::optional<std::vector<std::string>>& allowed_mimetypes);
template <std::same_as<nlohmann::ordered_json> J>
std::optional<std::string> base64_to_bytes(const J& value,
                                           const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  return base64_json_to_bytes(value, allowed_mimetypes);
}

}  // namespace vorn_rizurodez::utils
