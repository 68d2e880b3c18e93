#include "vorn_rizurodez/schema/_helper.hpp"

#include <array>

#include "pystyle/text.hpp"
#include "pystyle/urlsplit.hpp"

namespace vorn_rizurodez::schema {

namespace {
// The schemes for which the host's URL parser splits ";params" off the last path segment.
constexpr std::array<std::string_view, 15> kSchemesWithParams = {
    "", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp", "rtspu", "sip", "sips", "mms", "sftp", "tel"};

// The path as the host's urlparse gives it: without the parameters of its last segment.
std::string_view path_without_params(std::string_view scheme, std::string_view path) {
  bool uses_params = false;
  for (std::string_view candidate : kSchemesWithParams) uses_params = uses_params || candidate == scheme;
  if (!uses_params || path.find(';') == std::string_view::npos) return path;
  const std::size_t last_slash = path.rfind('/');
  if (last_slash != std::string_view::npos) {
    const std::size_t semicolon = path.find(';', last_slash);
    return semicolon == std::string_view::npos ? path : path.substr(0, semicolon);
  }
  return path.substr(0, path.find(';'));
}
}  // namespace

std::string truncate_text(std::string_view value, std::int64_t max_length) {
  if (static_cast<std::int64_t>(pystyle::length(value)) <= max_length) return std::string(value);
  std::string cut = pystyle::slice(value, std::nullopt, max_length);
  cut += ELLIPSIS;
  return cut;
}

std::string redact_url(std::string_view url, std::int64_t max_length) noexcept {
  try {
    const pystyle::SplitResult parts = pystyle::urlsplit(url);
    if (parts.scheme.empty()) return std::string(ASTERISK);

    std::string host = parts.hostname().value_or("");
    const std::string_view path = path_without_params(parts.scheme, parts.path);
    // Without "//" the parser finds no host and leaves "user:pw@host" in the path
    // ("https:user:pw@host/x", "mailto:user:pw@x"): such a text cannot be shown safely.
    if (host.empty() && path.find('@') != std::string_view::npos) return std::string(ASTERISK);
    if (const auto port = parts.port(); port && *port != 0) host += ":" + std::to_string(*port);
    const auto username = parts.username();
    const auto password = parts.password();
    if ((username && !username->empty()) || (password && !password->empty())) {
      host = std::string(ASTERISK) + "@" + host;
    }
    std::string joined = parts.scheme + "://" + host;
    joined += path;
    return truncate_text(joined, max_length);
  } catch (...) {
    return std::string(ASTERISK);
  }
}

}  // namespace vorn_rizurodez::schema
