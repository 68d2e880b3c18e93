/*
 * Decides whether a failed HTTP attempt is retried and how long to wait first. The two predicates
 * classify transport failures and replies. retry_pause turns a reply's retry hint, or an
 * exponential backoff, into a duration, and pause_before_retry waits that long on the coroutine's
 * executor.
 */
#include "provider_clients/common/client_retries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "net/http_client.hpp"
#include "vorn_core/clock.hpp"

namespace provider_clients {

namespace {

// The whole header value must parse as a finite number, else the result is none: "2.5" with scale
// 1.0 gives 2.5 s, "250" with scale 0.001 gives 0.25 s, and a date-form Retry-After gives none.
std::optional<double> header_seconds(const vorn_net::Headers& headers, std::string_view name, double scale) {
  auto text = headers.get(name);
  if (!text) return std::nullopt;
  const std::string value(*text);
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  return number * scale;
}

}  // namespace

bool is_retryable_transport_failure(const vorn_net::TransportError& error) {
  // Only a too-large reply, a redirect and an HTTP status are final; every other failure kind is
  // retried.
  switch (error.kind()) {
    case vorn_net::FailureKind::too_large:
    case vorn_net::FailureKind::redirect:
    case vorn_net::FailureKind::http_status:
      return false;
    default:
      return true;
  }
}

bool is_retryable_reply(const vorn_net::Response& response) {
  // Any other x-should-retry value is ignored, and the status decides.
  if (auto should = response.headers.get("x-should-retry")) {
    if (*should == "true") return true;
    if (*should == "false") return false;
  }
  const int status = response.status;
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::chrono::duration<double> retry_pause(int retry, const vorn_net::Headers* headers) {
  if (headers != nullptr) {
    std::optional<double> hint = header_seconds(*headers, "retry-after-ms", 0.001);
    if (!hint) hint = header_seconds(*headers, "retry-after", 1.0);
    // retry-after-ms wins over retry-after; a hint of 0, below zero or above 60 s falls back to
    // the backoff.
    if (hint && *hint > 0 && *hint <= 60) return std::chrono::duration<double>(*hint);
  }
  // Retry 0 gives 0.5 s, 1 gives 1 s, 3 gives 4 s, and 4 or later gives 8 s; capping the exponent
  // at 16 keeps pow bounded for huge retry counts.
  const double base = std::min(0.5 * std::pow(2.0, std::min(retry, 16)), 8.0);
  return std::chrono::duration<double>(base * (1.0 - 0.25 * vorn_core::system_random().uniform()));
}

boost::asio::awaitable<void> pause_before_retry(int retry, const vorn_net::Headers* headers) {
  // The double-based duration is converted to steady_clock ticks because the timer takes that
  // duration type.
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry_pause(retry, headers));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace provider_clients
