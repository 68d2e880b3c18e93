#pragma once
// What the interfaces of one xAI client share (internal to the client): the core of every
// client (`RestClient`: key, transport, requests, failures named by the xAI strategy's
// raw-error names, an "error" member of a reply raised as the status it stands for) with
// the xAI headers.

#include <string>
#include <string_view>

#include "provider_clients/common/rest_request.hpp"
#include "provider_clients/xai/xai_client.hpp"

namespace provider_clients::xai {

struct ClientState : RestClient {
  explicit ClientState(XAIClientOptions options);

  // A request with the client's key and time limits; no body when `body` is null.
  vorn_net::Request request(std::string method, std::string_view path, const Json* body,
                            std::string_view accept) const;
};

namespace xai_bridge {

// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
[[noreturn]] void raise_malformed_reply(std::string message);

}  // namespace xai_bridge
}  // namespace provider_clients::xai
