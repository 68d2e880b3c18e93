#pragma once
// What the client's interfaces outside xai_client.cpp use of the shared client state
// (internal to the client): requests with the client's key and time limits, and sending
// them with failures named by the xAI strategy's raw-error names.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace provider_clients::xai {

struct ClientState;

namespace xai_bridge {

using Json = nlohmann::ordered_json;

vorn_net::Request make_request(const ClientState& state, std::string method, std::string_view path,
                               std::string_view accept);
boost::asio::awaitable<Json> send_for_json(ClientState& state, vorn_net::Request request);
boost::asio::awaitable<std::string> send_for_body(ClientState& state, vorn_net::Request request);
// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
[[noreturn]] void raise_malformed_reply(std::string message);

}  // namespace xai_bridge
}  // namespace provider_clients::xai
