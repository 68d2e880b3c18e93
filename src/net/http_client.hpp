#pragma once
// HTTP/1.1 client over TCP or TLS, with keep-alive connection pools per origin.
//
//   vorn_net::HttpClient client;                       // persistent: connections are reused
//   auto request = vorn_net::Request::json("POST", url, payload).with_header("Authorization", "Bearer " + key);
//   auto response = co_await client.send(std::move(request));
//   response.raise_for_status();                       // TransportError(http_status) on >= 400
//   Json reply = response.json();
//
//   vorn_net::Request events{.method = "GET", .url = events_url};
//   auto stream = co_await client.stream(std::move(events));
//   while (auto piece = co_await stream.next_piece()) consume(*piece);
//
// Every coroutine runs on the caller's executor. Cancelling it (Asio cancellation
// slots, `||` of awaitable operators) closes the socket and ends with operation_aborted;
// a connection goes back to the pool only after a complete, well-formed reply.
// Failures are `TransportError` (net/errors.hpp). One client may be shared by
// coroutines on several threads; a stream object is used by one coroutine at a time.
// A pooled connection is reused only on the executor that opened it.
//
// Build a request in a named variable, as above, not as a braced temporary inside
// `co_await`: g++ 12 destroys aggregate temporaries of a co_await expression twice.
// Destroy the client (or call close()) and its streams before the io_context their
// requests ran on. Should an io_context end first all the same, the client closes its
// idle connections there while the context shuts down, so that neither a later request
// on another io_context nor the client's destructor touches them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "net/options.hpp"

namespace vorn_net {

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Redirects are followed only when this is above zero; otherwise a 3xx is returned.
  int max_redirects = 0;
  // Checked for the first destination and every redirect hop, after name resolution.
  DestinationCheck destination_check;
  std::optional<Timeouts> timeouts;           // the client's when absent
  std::optional<std::size_t> max_body_bytes;  // the client's when absent

  // A request with a JSON body and its content type.
  static Request json(std::string method, std::string url, const Json& body);
  Request&& with_header(std::string name, std::string value) &&;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered (after redirects)

  bool is_success() const noexcept { return status >= 200 && status < 300; }
  // The body as JSON; TransportError(remote_protocol) when it is not JSON.
  Json json() const;
  // TransportError(http_status) carrying status, headers and body when status >= 400.
  void raise_for_status() const;
};

// A reply whose body is read piece by piece as it arrives.
class ResponseStream {
 public:
  class Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  // Closes the connection unless the body was read to its end.
  ~ResponseStream();

  int status() const noexcept;
  const std::string& reason() const noexcept;
  const Headers& headers() const noexcept;
  const std::string& url() const noexcept;

  // The next piece of the body, or nothing at its end. The view is valid until the next
  // call. Chunked and content-length bodies alike; chunk boundaries are not kept.
  boost::asio::awaitable<std::optional<std::string_view>> next_piece();
  // The rest of the body (within the size cap).
  boost::asio::awaitable<std::string> read_all();
  // Reads the rest and raises TransportError(http_status) with the body when status >= 400.
  boost::asio::awaitable<void> raise_for_status();
  // Closes the connection now; the stream then reports its end.
  void close() noexcept;

 private:
  friend class HttpClient;
  std::unique_ptr<Impl> impl_;
};

enum class Lifecycle {
  persistent,  // keep-alive connections are pooled per origin and reused
  one_shot,    // every request opens a connection and closes it after the reply
};

struct ClientOptions {
  Lifecycle lifecycle = Lifecycle::persistent;
  Timeouts timeouts;
  std::size_t max_body_bytes = std::size_t{256} << 20;
  std::size_t max_header_bytes = std::size_t{64} << 10;
  std::size_t max_idle_per_origin = 32;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // A pooled connection idle for at least this long is checked for a close by the server
  // (one non-blocking peek) before it is reused. A younger one is reused unchecked: servers
  // close idle keep-alive connections after seconds, not at once, and the peek was a
  // system call on every request. A GET, HEAD, PUT, DELETE, OPTIONS or TRACE that meets a
  // connection closed anyway is sent again on a new one; other methods fail.
  std::chrono::milliseconds idle_check_after{std::chrono::seconds(1)};
  TlsOptions tls;
  // Absent: read from the environment when the client is built.
  std::optional<ProxySettings> proxy;
  Resolver resolver;  // DNS when empty
  Headers default_headers;  // sent unless the request sets the same name
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply (any status).
  boost::asio::awaitable<Response> send(Request request);
  // Sends the request and returns once the status line and headers are in.
  boost::asio::awaitable<ResponseStream> stream(Request request);

  // Closes every idle pooled connection; connections in use close when their reply ends.
  void close();
  std::size_t idle_connection_count() const;
  const ClientOptions& options() const noexcept;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn_net
