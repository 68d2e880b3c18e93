/*
 * Out-of-line helpers of the retry loop in retry.hpp. After a failed attempt, `retry` calls
 * translate, then should_retry on the translated error, then retry_after_hint with the translated
 * and original errors. Only when no sleep hook is set does it wait through sleep_for.
 */
#include "vorn_core/retry.hpp"

#include <cmath>

#include <boost/asio/steady_timer.hpp>

namespace vorn_core {

namespace detail {

boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> delay) {
  // A zero or negative delay, which a hint clamped to 0 can give, returns at once without creating
  // a timer.
  if (delay.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

std::optional<double> hint_of(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    // Rethrowing is the only way to inspect the error's type. Errors that are not BaseError, and
    // non-finite hints, give no hint.
    std::rethrow_exception(error);
  } catch (const BaseError& failure) {
    auto seconds = failure.retry_after_seconds();
    if (seconds && std::isfinite(*seconds)) return seconds;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> retry_after_hint(const std::exception_ptr& translated, const std::exception_ptr& original) {
  if (auto hint = hint_of(translated)) return hint;
  return hint_of(original);
}

std::exception_ptr translate(const RetryConfig& config, std::exception_ptr error) {
  for (const auto& translator : config.error_translators) {
    if (!translator) continue;
    // A translator returning null keeps the current error, so later translators see the last
    // non-null result.
    if (auto next = translator(error)) error = std::move(next);
  }
  return error;
}

bool should_retry(const RetryConfig& config, const std::exception_ptr& error) {
  if (is_cancellation(error)) return false;
  // An empty predicate retries every error except a cancellation.
  return !config.retry_on_exceptions || config.retry_on_exceptions(error);
}

}  // namespace detail
}  // namespace vorn_core
