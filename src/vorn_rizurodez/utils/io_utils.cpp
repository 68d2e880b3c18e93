/*
 * Checks a text for strict base64 before decoding it, then keeps the bytes only when libmagic's
 * MIME type for them matches an allowed pattern. Any std::exception raised inside the try block is
 * logged and ends in std::nullopt, so callers get bytes or nothing. The one error that reaches
 * them is the non-string JSON refusal, raised before decoding starts.
 */
#include "vorn_rizurodez/utils/io_utils.hpp"

#include <algorithm>
#include <stdexcept>

#include "pystyle/base64.hpp"
#include "pystyle/fnmatch.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/mime_detection.hpp"

namespace vorn_rizurodez::utils {

using exceptions::RizurodezOSError;
using exceptions::RizurodezValueError;

namespace {

const vorn_core::Logger& logger() {
  static const auto instance = vorn_core::LoggerManager().get_logger("vorn_rizurodez.utils.io_utils");
  return *instance;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four from the standard alphabet, with one or two "=" only at the end.
bool is_strict_base64(std::string_view text) {
  // The length must be a multiple of four: "QUJD" passes, while "QUJ" fails here before any
  // character is looked at.
  if (text.size() % 4 != 0) return false;
  // Everything before the first "=" must be alphabet characters, and from there on only "=" or
  // "==" may follow. So "QQ==" passes, but "Q=Q=" fails because its tail "=Q=" is not padding.
  const auto first_pad = text.find('=');
  const auto body = text.substr(0, first_pad);
  if (!std::all_of(body.begin(), body.end(), is_base64_char)) return false;
  if (first_pad == std::string_view::npos) return true;
  const auto padding = text.substr(first_pad);
  return (padding == "=" || padding == "==") && first_pad > 0;
}

}  // namespace

std::optional<std::string> base64_to_bytes(std::string_view value) {
  // Uses the image, audio and video patterns; passing std::nullopt to the other overload turns the
  // MIME test off instead.
  return base64_to_bytes(value, DEFAULT_BASE64_ALLOWED_MIMETYPES());
}

std::optional<std::string> base64_to_bytes(std::string_view value,
                                           const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  try {
    // Throwing here sends a non-strict text down the same debug-log path as a decoder rejection.
    if (!is_strict_base64(value)) throw std::invalid_argument("not strict base64");
    std::string decoded = pystyle::b64decode(value, /*validate=*/true);
    if (!allowed_mimetypes) return decoded;
    const std::string mime_type = schema::libmagic_mime_type(decoded);
    // An empty MIME type means libmagic gave no answer, so the text is not taken as a payload.
    if (mime_type.empty()) return std::nullopt;
    for (const auto& pattern : *allowed_mimetypes) {
      if (pystyle::fnmatchcase(mime_type, pattern)) return decoded;
    }
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    logger().debug("Value is not valid base64, returning original string.");
  } catch (const vorn_core::ValueErrorKind&) {
    logger().debug("Value is not valid base64, returning original string.");
  } catch (const std::exception& error) {
    logger().error(std::string("Unexpected error while decoding base64: ") + error.what());
  }
  return std::nullopt;
}

std::optional<std::string> base64_json_to_bytes(const nlohmann::ordered_json& value,
                                                const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  // This check sits outside any try block, so the error reaches the caller rather than becoming
  // std::nullopt.
  if (!value.is_string()) throw RizurodezValueError("Input must be a string. Pass a string and retry.");
  return base64_to_bytes(std::string_view(value.get_ref<const std::string&>()), allowed_mimetypes);
}

}  // namespace vorn_rizurodez::utils
