#pragma once
// What the interfaces of one Anthropic client share (internal to the client): the core of
// every client (`RestClient`: key, transport, requests, failures named as the Anthropic
// library names them) with the Anthropic headers.

#include <optional>
#include <string>
#include <string_view>

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "provider_clients/common/rest_request.hpp"

namespace provider_clients::anthropic {

struct ClientState : RestClient {
  explicit ClientState(AnthropicClientOptions options);

  // A request with the client's headers (`anthropic-version`, `x-api-key`), key and time
  // limits; `betas` becomes the `anthropic-beta` header. No body when `body` is null.
  vorn_net::Request request(std::string method, std::string_view path, const Json* body, std::string_view accept,
                            const std::optional<std::string>& betas) const;
};

namespace detail {

// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
// "?key=value&..." of text, whole-number and truth-value entries; empty for none.
std::string query_string(const Json& query);

}  // namespace detail
}  // namespace provider_clients::anthropic
