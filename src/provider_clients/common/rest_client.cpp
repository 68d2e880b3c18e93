#include "provider_clients/common/rest_client.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"

namespace provider_clients {

RestClient::RestClient(Options options, const RawErrorNames& names)
    : options_(std::move(options)), names_(names), transport_(std::move(options_.http_client)) {}

RestClient::~RestClient() {
  if (!is_closed_) transport_.close_own();
}

void RestClient::close() {
  if (!is_closed_) transport_.close_own();
  is_closed_ = true;
}

boost::asio::awaitable<std::string> RestClient::post(std::string_view path, const nlohmann::ordered_json& body) {
  if (is_closed_) throw std::logic_error("the client is closed");
  std::string url(without_trailing_slashes(options_.base_url));
  if (!path.empty()) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    url += '/';
    url += path;
  }
  auto request = vorn_net::Request::json("POST", std::move(url), body);
  request.headers.set("Accept", "application/json");
  for (const auto& [name, value] : options_.headers) request.headers.set(name, value);
  if (options_.timeout) {
    request.timeouts = provider_clients::each_step_timeouts(*options_.timeout);
  }
  // Held by the call, so a client closed meanwhile cannot take the transport away.
  std::shared_ptr<vorn_net::HttpClient> transport = transport_.shared();
  vorn_net::Response response;
  try {
    response = co_await transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(names_, error);
  }
  if (!response.is_success()) raise_status_error(names_, response.status, response.headers, response.body);
  co_return std::move(response.body);
}

VectorReply read_vector_body(const std::string& body, std::initializer_list<std::string_view> vector_members,
                             const RawErrorNames& names, bool root_is_vectors) {
  VectorReply reply;
  if (read_vector_reply(body, vector_members, reply, root_is_vectors)) return reply;
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded()) raise_connection_error(names, "The reply is not JSON.");
  return VectorReply::parsed(std::move(parsed));
}

}  // namespace provider_clients
