#pragma once
// The core every provider client that speaks HTTP stands on: one base URL, the key (kept
// as a secret), the headers sent with every request, a time limit and the transport;
// requests answered as a body, as one JSON object or as an event stream; every failure
// raised as a `RawProviderError` named by the provider's raw-error names; path segments;
// closing.
//
// A thin client posts JSON and reads the body:
//   RestClient rest({.base_url = "https://api.example.com/v1",
//                    .headers = {{"Authorization", "Bearer " + key}}, .timeout = 30.0},
//                   JINA_RAW_ERROR_NAMES());
//   std::string body = co_await rest.post("/embeddings", request);   // a 2xx reply's body
//
// A client with interfaces of its own derives its shared state from it and puts its own
// headers (the key among them) on each request (rest_request.hpp):
//   struct ClientState : RestClient {
//     vorn_net::Request request(std::string method, std::string_view path, const Json* body,
//                               std::string_view accept) const {
//       return RestClient::request(std::move(method), path, body, accept, [this](vorn_net::Headers& headers) {
//         if (key()) headers.set("Authorization", "Bearer " + key()->get_secret_value());
//       });
//     }
//   };
//   auto request = state->request("GET", "/files/" + RestClient::path_segment(id, "a file id ..."), nullptr,
//                                 "application/json");
//   Json file = co_await state->send_for_json(std::move(request));
//
// A request carries, in this order: the JSON content type (with a body), `Accept`, the
// provider's headers, then `Options::headers` (so a caller's field replaces the provider's),
// and the time limit. Paths join the base URL with one slash, whatever slashes the base
// URL ends with. A transport of the caller's (`http_client`) is shared and never closed
// here; otherwise the client owns one, closed by `close()` (later calls then throw
// std::logic_error with `Options::closed_message`).

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "vorn_core/secret.hpp"

namespace vorn_net {
class HttpClient;
class ResponseStream;
struct Request;
}  // namespace vorn_net
namespace vorn_rizurodez::exceptions::extractor_strategy {
struct RawErrorNames;
}

namespace provider_clients {

class RestClient {
 public:
  using Json = nlohmann::ordered_json;
  using RawErrorNames = vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames;

  struct Options {
    std::string base_url;
    // Sent with every request, after the provider's own headers.
    vorn_net::Headers headers;
    // Each connect, read and write step of a request, in seconds; the transport's default when absent.
    std::optional<double> timeout;
    // The caller's transport, shared and never closed here; none: one of the client's own.
    std::shared_ptr<vorn_net::HttpClient> http_client;
    // The key, kept as a secret for the provider's headers (`key()`).
    std::optional<std::string> api_key;
    // With `key_variable`, a missing or empty key is taken from that environment variable,
    // and only when the base URL is `default_url` (`key_or_environment`).
    std::string_view default_url;
    const char* key_variable = nullptr;
    // The text of the std::logic_error a call on a closed client throws.
    std::string_view closed_message = "the client is closed";
    // Raises what a provider reports inside a 2xx JSON reply (`send_for_json`); none: nothing.
    void (*check_reply)(const nlohmann::ordered_json& reply, const vorn_net::Headers& headers) = nullptr;
  };

  RestClient(Options options, const RawErrorNames& names);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // POST `body` as JSON to the base URL joined with `path` (the base URL itself when `path`
  // is empty); the body of a 2xx reply.
  boost::asio::awaitable<std::string> post(std::string_view path, const Json& body);

  // A request of `method` to `path` with `body` as JSON (none: no body) and
  // "Accept: <accept>"; `add_headers(headers)` puts the provider's headers on it, before
  // `Options::headers` and the time limit. std::logic_error once the client is closed.
  // Defined in rest_request.hpp, which keeps the transport's header out of thin clients.
  template <class AddHeaders>
  vorn_net::Request request(std::string method, std::string_view path, const Json* body, std::string_view accept,
                            const AddHeaders& add_headers) const;
  vorn_net::Request request(std::string method, std::string_view path, const Json* body,
                            std::string_view accept) const;

  // Sends a request; the body of its 2xx reply. A transport failure or a failing status is
  // raised with the provider's names.
  boost::asio::awaitable<std::string> send_for_body(vorn_net::Request request);
  // The same, the body read as one JSON object (`read_json_object`) and checked by
  // `Options::check_reply`. Up to `max_retries` times the request goes out again after a
  // failure worth another try (common/client_retries.hpp), after the pause it asks for.
  boost::asio::awaitable<Json> send_for_json(vorn_net::Request request, int max_retries = 0);
  // Opens the event stream of the reply, once its headers are in (common/event_stream.hpp).
  boost::asio::awaitable<vorn_net::ResponseStream> open_event_stream(vorn_net::Request request);

  // A call that got no usable response, or a reply that is no reply.
  [[noreturn]] void raise_connection_error(std::string message) const;
  // One path segment, percent-encoded, so an id can never add a segment or a query;
  // std::invalid_argument(`refusal`) for an empty id, "." or "..".
  static std::string path_segment(std::string_view id, std::string_view refusal);

  const std::string& base_url() const noexcept { return options_.base_url; }
  const std::optional<vorn_core::SecretString>& key() const noexcept { return key_; }
  const RawErrorNames& names() const noexcept { return names_; }
  void close();
  bool is_closed() const noexcept { return is_closed_; }

 private:
  vorn_net::Request start_request(std::string method, std::string_view path, const Json* body,
                                  std::string_view accept) const;
  void finish_request(vorn_net::Request& request) const;

  Options options_;
  std::optional<vorn_core::SecretString> key_;
  const RawErrorNames& names_;
  ClientTransport transport_;
  bool is_closed_ = false;
};

// A reply body read as one JSON object (the strict reader first, the general parser for
// anything else); a connection error named by `names` ("The reply is not a JSON object.")
// when it is none.
nlohmann::ordered_json read_json_object(std::string_view body, const RestClient::RawErrorNames& names);

// A reply body that must be a JSON value, with its vectors read apart
// (common/vector_reader.hpp); a connection error named by `names` when it is not JSON.
struct VectorReply;
VectorReply read_vector_body(const std::string& body, std::initializer_list<std::string_view> vector_members,
                             const RestClient::RawErrorNames& names, bool root_is_vectors = false);

}  // namespace provider_clients
