#pragma once
// The retries a client makes on its own, for the few invokers that let the caller give the
// client a retry count (most keep every retry in the invoker's retry loop):
//
//   for (int retry = 0;; ++retry) {
//     ... send; on a TransportError: if (retry < max && is_retryable_transport_failure(e)) ...
//     if (!response.is_success() && retry < max && is_retryable_reply(response)) {
//       co_await pause_before_retry(retry, &response.headers);
//       continue;
//     }
//   }
//
// A reply is worth another attempt when its "x-should-retry" header says "true", or, without
// that header's "false", when its status is 408, 409, 429 or 5xx. The pause is the reply's
// "retry-after-ms" or "retry-after" hint when it is above 0 and at most 60 s, else 0.5 s
// doubled per retry, at most 8 s, less up to a quarter at random.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vorn_net {
class Headers;
class TransportError;
struct Response;
}  // namespace vorn_net

namespace provider_clients {

// A failure of the connection (not a refused redirect, an oversized reply or a status).
bool is_retryable_transport_failure(const vorn_net::TransportError& error);
bool is_retryable_reply(const vorn_net::Response& response);
// The pause before retry number `retry` (0 for the first); `headers` of the failed reply, or
// none after a connection failure.
std::chrono::duration<double> retry_pause(int retry, const vorn_net::Headers* headers);
// Waits `retry_pause(retry, headers)` on the caller's executor.
boost::asio::awaitable<void> pause_before_retry(int retry, const vorn_net::Headers* headers);

}  // namespace provider_clients
