#pragma once
// What the client's interfaces kept in files of their own (batches.cpp) use of the client's
// shared state: one JSON call with the client's credentials and failure naming.
//
//   Json reply = co_await call_client_json(state, "GET", "/v1beta/batches/123", nullptr);

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::google {

using Json = nlohmann::ordered_json;
struct ClientState;
class GenAIClient;

// `path` follows the client's base address. A failing status is the raw Google error.
boost::asio::awaitable<Json> call_client_json(std::shared_ptr<ClientState> state, std::string method, std::string path,
                                              const Json* body);
bool client_is_vertex(const ClientState& state);
std::shared_ptr<ClientState> client_state_of(GenAIClient& client);

}  // namespace provider_clients::google
