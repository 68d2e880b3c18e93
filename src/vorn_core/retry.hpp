#pragma once
// Retrying an operation with a per-attempt time limit, back-off and error translation.
//
//   vorn_core::RetryConfig config{.max_retries = 3, .timeout = 30.0};
//   config.error_translators.push_back(translate_provider_error);
//   auto send = [&client, &request] { return client.send(request); };   // named before co_await
//   Reply reply = co_await vorn_core::retry(send, config);
//
// The configuration record lives in "vorn_core/retry_config.hpp", which is enough for code
// that only holds or reads one; include this header where the loop runs.
//
// Each attempt calls the operation afresh and runs it to the end under `timeout`. A failed
// attempt's error passes through `error_translators` in order (each takes the current
// error and returns the one to go on with). When the translated error is retryable and
// attempts remain, `retry` waits and tries again; otherwise it raises the translated error.
//
// The waits between attempts are the configuration's (`RetryConfig::backoff`, or the
// failing peer's retry-after hint clamped to `max_retry_after`).
//
// Cancellation of the caller (or an `operation_aborted` failure of the operation) is never
// translated nor retried: it leaves `retry` as it came.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/retry_config.hpp"

namespace vorn_core {

namespace detail {

boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> delay);
// The wait an error asks for, if any: the translated error first, then the original.
std::optional<double> retry_after_hint(const std::exception_ptr& translated, const std::exception_ptr& original);
// Runs the translators over the error of one attempt.
std::exception_ptr translate(const RetryConfig& config, std::exception_ptr error);
bool should_retry(const RetryConfig& config, const std::exception_ptr& error);

}  // namespace detail

// Runs `operation` (a callable returning boost::asio::awaitable<T>) under `config`.
// Arguments of the operation are bound by the caller (a lambda named before the co_await).
template <class Operation>
auto retry(Operation operation, RetryConfig config, RetryHooks hooks)
    -> boost::asio::awaitable<typename std::invoke_result_t<Operation&>::value_type> {
  using Result = typename std::invoke_result_t<Operation&>::value_type;
  config.validate();
  RandomSource& random = hooks.random ? *hooks.random : system_random();
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr original;
    std::optional<detail::Boxed<Result>> value;
    // The attempt is awaited as it is (no boxing coroutine around it): `with_timeout` takes
    // any result type, and `value` is filled only once the attempt has succeeded.
    try {
      if (config.timeout) {
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*config.timeout));
        if constexpr (std::is_void_v<Result>) {
          co_await with_timeout(operation(), limit);
          value.emplace();
        } else {
          value.emplace(co_await with_timeout(operation(), limit));
        }
      } else if constexpr (std::is_void_v<Result>) {
        co_await operation();
        value.emplace();
      } else {
        value.emplace(co_await operation());
      }
    } catch (...) {
      original = std::current_exception();
    }
    if (!original) co_return detail::unbox<Result>(value);

    boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    const bool caller_cancelled = cancellation.cancelled() != boost::asio::cancellation_type::none;
    if (caller_cancelled || is_cancellation(original)) std::rethrow_exception(original);

    std::exception_ptr error = detail::translate(config, original);
    if (attempt >= config.max_retries || !detail::should_retry(config, error)) std::rethrow_exception(error);

    std::chrono::duration<double> delay = config.backoff(attempt, random);
    if (auto hint = detail::retry_after_hint(error, original)) {
      delay = std::chrono::duration<double>(std::clamp(*hint, 0.0, config.max_retry_after));
    }
    if (hooks.sleep) {
      co_await hooks.sleep(delay);
    } else {
      co_await detail::sleep_for(delay);
    }
  }
}

// The same with the default seams. An overload, not a defaulted parameter: g++ 12 destroys
// a defaulted aggregate argument of a coroutine twice. This one is no coroutine, so the
// hooks are a plain local moved into the loop's frame.
template <class Operation>
auto retry(Operation operation, RetryConfig config)
    -> boost::asio::awaitable<typename std::invoke_result_t<Operation&>::value_type> {
  RetryHooks default_hooks;
  return retry(std::move(operation), std::move(config), std::move(default_hooks));
}

}  // namespace vorn_core
