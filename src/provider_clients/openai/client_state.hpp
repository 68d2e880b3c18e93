#pragma once
// What the interfaces of one OpenAI client share (internal to the client): the options, the
// key kept as a secret, the transport, and the request and failure plumbing that every
// interface (Responses, Chat Completions) goes through, so each names its failures alike.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "vorn_core/secret.hpp"

namespace vorn_net {
class TransportError;
}

namespace provider_clients::openai {

struct ClientState {
  OpenAIClientOptions options;
  std::optional<vorn_core::SecretString> api_key;
  ClientTransport transport;
  bool is_closed = false;

  std::string url(std::string_view path) const;
  // A POST of `body` with the client's headers, key and time limits.
  vorn_net::Request request(std::string_view path, const Json& body, std::string_view accept) const;
  // POST and read one JSON object back; failures raised as the OpenAI library names them.
  boost::asio::awaitable<Json> post_json(std::string_view path, const Json& body);
  // A reply body read as one JSON object; "openai.APIConnectionError" when it is none.
  static Json read_json_object(std::string_view body);
  // A request of any method without a body, with the client's headers, key and time limits.
  vorn_net::Request bare_request(std::string method, std::string_view path, std::string_view accept) const;
  // Sends a prepared request and gives the reply's body; a failing status or a transport
  // failure raised as the OpenAI library names it.
  boost::asio::awaitable<std::string> send_for_body(vorn_net::Request request);
  // `send_for_body`, read as one JSON object.
  boost::asio::awaitable<Json> send_for_json(vorn_net::Request request);
  // POST and open the event stream of the reply, once its headers are in; a failing status
  // or a reply that is no event stream is raised.
  boost::asio::awaitable<vorn_net::ResponseStream> open_event_stream(std::string_view path, const Json& body);
};

namespace detail {
[[noreturn]] void raise_connection_error(std::string message);
// A call that got no usable response: time-outs are named apart from every other failure.
[[noreturn]] void raise_transport_error(const vorn_net::TransportError& error);
[[noreturn]] void raise_status_error(int status, const vorn_net::Headers& headers, const std::string& body_text);
// One path segment, percent-encoded; std::invalid_argument for an empty id, "." or "..".
std::string path_segment(std::string_view id);
// "?key=value&..." of text and whole-number entries; empty for none.
std::string query_string(const Json& query);
}  // namespace detail

}  // namespace provider_clients::openai
