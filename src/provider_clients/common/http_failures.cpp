/*
 * Turns a failed provider call into a `RawProviderError` built by the provider's raw-error names,
 * and supplies the small URL and header helpers that provider clients share. A transport failure
 * is split into a time-out or a connect failure. A failing status carries a message of the form
 * "Error code: <status> - <body>", the body itself as JSON and the masked headers.
 */
#include "provider_clients/common/http_failures.hpp"

#include <nlohmann/json.hpp>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace provider_clients {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::extractor_strategy::TransportFailure;

// Each byte outside the unreserved set becomes '%' and two uppercase hex digits, so "a/b" gives
// "a%2Fb" ('/' is 0x2F: high nibble 2, low nibble F); the reserve is only a lower bound, since an
// escape takes three bytes.
std::string encode_path_segment(std::string_view text) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading as unsigned char keeps `c >> 4` within 0..15 for bytes of 0x80 and above, so the table
  // index never goes negative.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX_DIGITS[c >> 4]);
      out.push_back(HEX_DIGITS[c & 0x0F]);
    }
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

vorn_rizurodez::exceptions::HeaderFields header_fields(const vorn_net::Headers& headers) {
  vorn_rizurodez::exceptions::HeaderFields fields;
  for (const auto& field : headers.redacted()) fields.push_back(field);
  return fields;
}

void raise_connection_error(const RawErrorNames& names, std::string message) {
  throw RawProviderError(names.transport_error(TransportFailure::connect, std::move(message)));
}

void raise_transport_error(const RawErrorNames& names, const vorn_net::TransportError& error) {
  // A time-out is checked first; every other transport kind is reported as a connect failure with
  // its kind's name.
  if (error.is_timeout()) throw RawProviderError(names.transport_error(TransportFailure::timeout, "Request timed out."));
  raise_connection_error(names, "Connection error: " + std::string(vorn_net::to_string(error.kind())) + ".");
}

void raise_status_error(const RawErrorNames& names, int status, const vorn_net::Headers& headers,
                        const std::string& body_text) {
  using Json = nlohmann::ordered_json;
  std::string message = "Error code: " + std::to_string(status);
  // With exceptions disabled, a body that is not JSON yields a discarded value instead of
  // throwing.
  Json body = Json::parse(body_text, nullptr, false);
  if (!body.is_discarded()) {
    message += " - " + pystyle::repr(body);
  } else {
    // A body that is not JSON is kept as a JSON string; an empty one becomes null and adds nothing
    // to the message; for example, 502 with "Bad gateway" gives "Error code: 502 - Bad gateway".
    body = body_text.empty() ? Json(nullptr) : Json(body_text);
    if (!body_text.empty()) message += " - " + body_text;
  }
  throw RawProviderError(names.status_error(status, std::move(message), header_fields(headers), std::move(body)));
}

}  // namespace provider_clients
