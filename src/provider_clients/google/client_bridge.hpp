#pragma once
// What the client's interfaces outside genai_client.cpp use of the shared client state
// (internal to the client): the resumable upload, plain JSON calls under the API version,
// and the failure of a reply that cannot be read.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::google {

struct ClientState;

namespace detail {

using Json = nlohmann::ordered_json;

// Starts a resumable upload at "upload/<version>/<path>" with `metadata` as the start body,
// sends the bytes and finalizes; the final reply's JSON object.
boost::asio::awaitable<Json> resumable_upload(ClientState& state, std::string_view path, std::string data,
                                              std::string mime_type, Json metadata);
// `method` on "<base>/<version>/<path>" (the path may carry a query); the reply's JSON object.
boost::asio::awaitable<Json> call_api(ClientState& state, std::string method, std::string_view path, const Json* body);
// std::logic_error when the client speaks to Vertex AI, which lacks the interface.
void require_gen_ai(const ClientState& state, std::string_view interface_name);
// `name` when it is a path of plain resource names ("files/abc", "fileSearchStores/s/upload/
// operations/o"): no empty, "." or ".." segment and no query, fragment, escape or blank;
// std::invalid_argument otherwise, so a caller's id cannot reach another path.
std::string checked_resource_name(std::string_view name);
// A reply without what the interface promises, named as the library names a broken connection.
[[noreturn]] void raise_malformed_reply(std::string message);

}  // namespace detail
}  // namespace provider_clients::google
