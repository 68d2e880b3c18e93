#pragma once
// What every provider client does with a call that failed: the failure as a
// `RawProviderError` named by the provider's raw-error names, so the provider's error
// strategy translates it unchanged.
//
//   try { response = co_await transport->send(request); }
//   catch (const vorn_net::TransportError& error) { raise_transport_error(ANTHROPIC_RAW_ERROR_NAMES(), error); }
//   if (!response.is_success()) raise_status_error(ANTHROPIC_RAW_ERROR_NAMES(), response.status, response.headers, response.body);

#include <string>
#include <string_view>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_net {
class Headers;
class TransportError;
}  // namespace vorn_net

namespace vorn_rizurodez::exceptions::extractor_strategy {
struct RawErrorNames;
}

namespace provider_clients {

using vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames;

// A base URL without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view url);

// One URL path segment: everything outside RFC 3986's unreserved characters
// percent-encoded, so an id can never add a segment or a query.
std::string encode_path_segment(std::string_view text);

// The response's header fields, credentials masked, as a raw error carries them.
vorn_rizurodez::exceptions::HeaderFields header_fields(const vorn_net::Headers& headers);

// A call that got no usable response (or a reply that is no reply).
[[noreturn]] void raise_connection_error(const RawErrorNames& names, std::string message);

// A transport failure: a time-out is "Request timed out.", anything else
// "Connection error: <kind>.".
[[noreturn]] void raise_transport_error(const RawErrorNames& names, const vorn_net::TransportError& error);

// A failing status in the form "Error code: <status> - <body>" (the body's repr when it is
// JSON, else its text), with the body and the masked headers attached.
[[noreturn]] void raise_status_error(const RawErrorNames& names, int status, const vorn_net::Headers& headers,
                                     const std::string& body_text);

}  // namespace provider_clients
