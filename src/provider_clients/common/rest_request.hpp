#pragma once
// `RestClient::request` with the provider's headers, for the clients that build requests
// of their own (their internal client_state.hpp includes this header; a thin client that
// only posts does not need the transport's header).

#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.hpp"
#include "provider_clients/common/rest_client.hpp"

namespace provider_clients {

template <class AddHeaders>
vorn_net::Request RestClient::request(std::string method, std::string_view path, const Json* body,
                                      std::string_view accept, const AddHeaders& add_headers) const {
  vorn_net::Request request = start_request(std::move(method), path, body, accept);
  add_headers(request.headers);
  finish_request(request);
  return request;
}

}  // namespace provider_clients
