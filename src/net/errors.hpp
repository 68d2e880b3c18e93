#pragma once
// The one error the transport raises, with the kind of failure, so that a provider
// client can name it in its own library's terms:
//
//   try {
//     auto response = co_await client.send(request);
//     response.raise_for_status();
//   } catch (const vorn_net::TransportError& error) {
//     if (error.kind() == vorn_net::FailureKind::read_timeout) ...
//     if (error.kind() == vorn_net::FailureKind::http_status) error.status(), error.body();
//   }
//
// Cancellation is never a TransportError: a cancelled operation ends with
// boost::system::system_error(boost::asio::error::operation_aborted), untouched.
// The URL in the message and debug information is redacted, and the headers kept on the
// error have credential values replaced, so an error can be logged as it is.

#include <string>
#include <string_view>

#include "net/headers.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_net {

enum class FailureKind {
  connect,          // name resolution or TCP connection failed
  connect_timeout,  // resolution, connection or TLS handshake ran past the connect timeout
  tls,              // TLS handshake or certificate verification failed
  proxy,            // the proxy refused or broke the CONNECT tunnel
  write,            // the connection failed while sending the request
  write_timeout,
  read,             // the connection was reset or closed while reading the reply
  read_timeout,
  remote_protocol,  // the peer sent something that is not valid HTTP / SSE / WebSocket
  too_large,        // the reply (or one event or message) is larger than the cap
  redirect,         // a destination refused by the caller's check, a bad Location, too many hops
  http_status,      // the reply has a status of 400 or more (from raise_for_status)
};

// "connect", "connect_timeout", ... (the enumerator's name).
std::string_view to_string(FailureKind kind) noexcept;

class TransportError : public vorn_core::BaseError {
 public:
  // `url` may hold credentials: it is stored and shown redacted. `headers` are stored
  // redacted. `body` is kept as given (the peer's reply body) and not put in debug info.
  TransportError(FailureKind kind, std::string message, std::string_view url = {},
                 int status = 0, Headers headers = {}, std::string body = {});

  VORN_ERROR_CLASS(TransportError)

  FailureKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept;
  // The redacted URL of the request that failed ("" when unknown).
  const std::string& url() const noexcept { return url_; }
  // Status, headers and body of the reply, for http_status failures (0 and empty otherwise).
  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  FailureKind kind_;
  std::string url_;
  int status_;
  Headers headers_;
  std::string body_;
};

}  // namespace vorn_net
