#pragma once
// What the interfaces of one OpenAI client share (internal to the client): the core of
// every client (`RestClient`: key, transport, requests, failures named as the OpenAI library
// names them) with the OpenAI headers, so every interface (Responses, Chat Completions,
// Files, ...) sends and names its failures alike.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider_clients/common/rest_request.hpp"
#include "provider_clients/openai/async_openai.hpp"

namespace vorn_net {
class TransportError;
}

namespace provider_clients::openai {

struct ClientState : RestClient {
  // Throws a "openai.OpenAIError" raw error when the default endpoint is used and no key is
  // given or found in `OPENAI_API_KEY`.
  explicit ClientState(OpenAIClientOptions options);

  std::optional<std::string> organization;
  std::optional<std::string> project;
  // How often a JSON POST (`post_json`) is sent again after a failure worth another try.
  int max_retries = 0;

  // A request with the client's headers, key and time limits; no body when `body` is null.
  vorn_net::Request request(std::string method, std::string_view path, const Json* body,
                            std::string_view accept) const;
  // POST and read one JSON object back, with the client's own retries.
  boost::asio::awaitable<Json> post_json(std::string_view path, const Json& body);
};

namespace detail {
[[noreturn]] void raise_connection_error(std::string message);
// A call that got no usable response: time-outs are named apart from every other failure.
[[noreturn]] void raise_transport_error(const vorn_net::TransportError& error);
// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
// "?key=value&..." of text and whole-number entries; empty for none.
std::string query_string(const Json& query);
}  // namespace detail

}  // namespace provider_clients::openai
