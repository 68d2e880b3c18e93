#pragma once
// The HTTP client the Perplexity decision invoker posts through: plain JSON posts to an
// absolute URL, each with the caller's headers, so the key travels per request and never
// sits in the client (a client shared among invokers serves any key).
//
//   PerplexityClient client(PerplexityClientOptions::from_client_kwargs({{"timeout", 30.0}}));
//   vorn_net::Headers auth;
//   auth.set("Authorization", "Bearer " + key);
//   PerplexityResponse reply = co_await client.post("https://api.perplexity.ai/v1/decisions", body, auth);
//   reply.raise_for_status();          // a failing status as "httpx.HTTPStatusError"
//   Json decoded = reply.json();       // pystyle::JsonDecodeError for a body that is no JSON
//
// A reply's body is read whole before `post` returns, so it stays readable after the
// client is closed. Transport failures are raised as the generic HTTP client names them
// ("httpx.ConnectError", "httpx.ReadTimeout"); the client never retries.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/client_setup.hpp"

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::perplexity {

using Json = nlohmann::ordered_json;

struct PerplexityClientOptions {
  // Each connect, read and write step of a request (seconds); the transport's default when absent.
  std::optional<double> timeout;
  // Sent with every request, before the request's own headers.
  vorn_net::Headers headers;
  // The caller's transport, shared and never closed by this client; its own settings stay.
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // From an invoker's client arguments ("timeout", "headers"). std::invalid_argument for an
  // unknown key or a value of the wrong kind.
  static PerplexityClientOptions from_client_kwargs(const Json& kwargs);
};

struct PerplexityResponse {
  int status = 0;
  vorn_net::Headers headers;  // credentials redacted
  std::string body;

  // A RawProviderError "httpx.HTTPStatusError" carrying the status, headers and body when
  // the status is 4xx or 5xx.
  void raise_for_status() const;
  // The body read as JSON (NaN and Infinity accepted); pystyle::JsonDecodeError otherwise.
  Json json() const;
};

class PerplexityClient {
 public:
  explicit PerplexityClient(PerplexityClientOptions options);
  ~PerplexityClient();
  PerplexityClient(const PerplexityClient&) = delete;
  PerplexityClient& operator=(const PerplexityClient&) = delete;

  // POSTs `body` as JSON to `url` with `headers`; any status comes back. std::logic_error
  // once closed.
  boost::asio::awaitable<PerplexityResponse> post(std::string url, const Json& body, const vorn_net::Headers& headers);

  // Closes the client's own transport (a caller's transport stays open).
  void close();
  bool is_closed() const noexcept { return is_closed_; }

 private:
  PerplexityClientOptions options_;
  ClientTransport transport_;
  bool is_closed_ = false;
};

}  // namespace provider_clients::perplexity
