/*
 * Gives each kind of failure its name and builds the error the transport throws. The constructor
 * redacts the URL and headers before storing them. The debug information is then built from those
 * stored copies, so it never sees the raw credentials; the reply body stays out of it.
 */
#include "net/errors.hpp"

namespace vorn_net {
namespace {

// Only the known parts are added: the URL when it is not empty, and the status and headers only
// when a status is set (not 0).
Json debug_of(FailureKind kind, const std::string& url, int status, const Headers& headers) {
  Json info = Json::object();
  info["kind"] = std::string(to_string(kind));
  if (!url.empty()) info["url"] = url;
  if (status != 0) {
    info["status"] = status;
    info["headers"] = headers.to_json();
  }
  return info;
}

}  // namespace

std::string_view to_string(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::connect: return "connect";
    case FailureKind::connect_timeout: return "connect_timeout";
    case FailureKind::tls: return "tls";
    case FailureKind::proxy: return "proxy";
    case FailureKind::write: return "write";
    case FailureKind::write_timeout: return "write_timeout";
    case FailureKind::read: return "read";
    case FailureKind::read_timeout: return "read_timeout";
    case FailureKind::remote_protocol: return "remote_protocol";
    case FailureKind::too_large: return "too_large";
    case FailureKind::redirect: return "redirect";
    case FailureKind::http_status: return "http_status";
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown";
}

TransportError::TransportError(FailureKind kind, std::string message, std::string_view url,
                               int status, Headers headers, std::string body)
    : BaseError(std::move(message)),
      kind_(kind),
      url_(url.empty() ? std::string() : redact_url(url)),
      status_(status),
      headers_(headers.redacted()),
      body_(std::move(body)) {
  // Built from the members, which are already redacted.
  debug_info() = debug_of(kind_, url_, status_, headers_);
}

bool TransportError::is_timeout() const noexcept {
  return kind_ == FailureKind::connect_timeout || kind_ == FailureKind::read_timeout ||
         kind_ == FailureKind::write_timeout;
}

}  // namespace vorn_net
