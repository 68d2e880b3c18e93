#pragma once
// Retrying an operation with a per-attempt time limit, back-off and error translation.
//
//   vorn_core::RetryConfig config{.max_retries = 3, .timeout = 30.0};
//   config.error_translators.push_back(translate_provider_error);
//   Reply reply = co_await vorn_core::retry([&] { return client.send(request); }, config);
//
//   auto loaded = vorn_core::RetryConfig::model_validate(Json{{"timeout", 10}});
//   auto longer = loaded.model_copy(Json{{"timeout", 60}});   // `loaded` is unchanged
//
// Each attempt calls the operation afresh and runs it to the end under `timeout`. A failed
// attempt's error passes through `error_translators` in order (each takes the current
// error and returns the one to go on with). When the translated error is retryable and
// attempts remain, `retry` waits and tries again; otherwise it raises the translated error.
//
// Waits: `base_delay * exponential_base ^ n` seconds before retry n+1 (n from 0), at most
// `max_delay`; with `jitter` a random share of up to half of it is taken off, so that
// callers that failed together do not come back together. An error that says when to come
// back (BaseError::retry_after_seconds) sets the wait instead, clamped to
// `max_retry_after`.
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

namespace vorn_core {

// Takes the error of a failed attempt and returns the error to go on with (null keeps
// the one given).
using ErrorTranslator = std::function<std::exception_ptr(std::exception_ptr)>;
// Says whether an error is worth another attempt.
using RetryPredicate = std::function<bool(const std::exception_ptr&)>;

struct RetryConfig {
  // Further attempts after the first; 0 (the default) runs the operation once.
  int max_retries = 0;
  // Time limit of each attempt, in seconds; absent means none.
  std::optional<double> timeout;
  // Back-off between attempts, in seconds.
  double base_delay = 1.0;
  double max_delay = 10.0;
  double exponential_base = 2.0;
  bool jitter = true;
  // Upper bound of a wait asked for by the failing peer, in seconds.
  double max_retry_after = 60.0;
  // Which translated errors are retried; empty means every error but a cancellation.
  RetryPredicate retry_on_exceptions;
  std::vector<ErrorTranslator> error_translators;

  // Raises vorn_core::ValueError naming the first field out of range.
  void validate() const;

  // Builds a validated record from a mapping of field names (unknown names, wrong types
  // and values out of range raise vorn_core::ValueError). The callable fields can only be
  // given as null or an empty list there.
  static RetryConfig model_validate(const Json& mapping);
  // A validated copy with the fields of `update` replaced; this record is not changed.
  RetryConfig model_copy(const Json& update = Json::object()) const;

  // The wait before retry `retry_index` (0 for the first retry), before any hint.
  std::chrono::duration<double> backoff(int retry_index, RandomSource& random) const;
};

// The data fields (callables are not written).
void to_json(Json& json, const RetryConfig& config);
void from_json(const Json& json, RetryConfig& config);

// A predicate that retries only errors of the given types (caught by reference, so base
// classes and family markers such as TimeoutErrorKind work).
template <class... Errors>
RetryPredicate retry_on() {
  return [](const std::exception_ptr& error) {
    return ([&error]<class E>() {
      try {
        std::rethrow_exception(error);
      } catch (const E&) {
        return true;
      } catch (...) {
        return false;
      }
    }.template operator()<Errors>() || ...);
  };
}

// Seams of the retry loop, for tests and special schedulers.
struct RetryHooks {
  // Waits between attempts; defaults to a steady_timer on the caller's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)> sleep;
  // Source of jitter; defaults to system_random().
  RandomSource* random = nullptr;
};

namespace detail {

boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> delay);
// The wait an error asks for, if any: the translated error first, then the original.
std::optional<double> retry_after_hint(const std::exception_ptr& translated, const std::exception_ptr& original);
// Runs the translators over the error of one attempt.
std::exception_ptr translate(const RetryConfig& config, std::exception_ptr error);
bool should_retry(const RetryConfig& config, const std::exception_ptr& error);

}  // namespace detail

// Runs `operation` (a callable returning boost::asio::awaitable<T>) under `config`.
// Arguments of the operation are bound by the caller (a lambda).
template <class Operation>
auto retry(Operation operation, RetryConfig config, RetryHooks hooks = {})
    -> boost::asio::awaitable<typename std::invoke_result_t<Operation&>::value_type> {
  using Result = typename std::invoke_result_t<Operation&>::value_type;
  config.validate();
  RandomSource& random = hooks.random ? *hooks.random : system_random();
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr original;
    std::optional<detail::Boxed<Result>> value;
    try {
      if (config.timeout) {
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*config.timeout));
        value = co_await with_timeout(detail::boxed(operation()), limit);
      } else {
        value = co_await detail::boxed(operation());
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

}  // namespace vorn_core
