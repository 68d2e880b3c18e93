#pragma once
// What the client's interfaces outside async_anthropic.cpp use of the shared client state
// (internal to the client): requests with the client's headers, key and time limits, and
// sending them with failures named as the Anthropic library names them.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace provider_clients::anthropic {

struct ClientState;

namespace detail {

using Json = nlohmann::ordered_json;

// A request without a body; `betas` becomes the `anthropic-beta` header.
vorn_net::Request make_request(const ClientState& state, std::string method, std::string_view path,
                               std::string_view accept, std::optional<std::string> betas);
boost::asio::awaitable<Json> send_for_json(ClientState& state, vorn_net::Request request);
boost::asio::awaitable<std::string> send_for_body(ClientState& state, vorn_net::Request request);
// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
// "?key=value&..." of text, whole-number and truth-value entries; empty for none.
std::string query_string(const Json& query);
[[noreturn]] void raise_malformed_reply(std::string message);

}  // namespace detail
}  // namespace provider_clients::anthropic
