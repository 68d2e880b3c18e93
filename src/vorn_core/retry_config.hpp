#pragma once
// The settings of `vorn_core::retry` (see "vorn_core/retry.hpp"), apart from the retry loop,
// so that code which only holds, reads or validates a retry configuration does not parse
// the loop's timers and concurrency helpers.
//
//   vorn_core::RetryConfig config{.max_retries = 3, .timeout = 30.0};
//   config.error_translators.push_back(translate_provider_error);
//   config.retry_on_exceptions = vorn_core::retry_on<RateLimitError, TimeoutErrorKind>();
//
//   auto loaded = vorn_core::RetryConfig::model_validate(Json{{"timeout", 10}});
//   auto longer = loaded.model_copy(Json{{"timeout", 60}});   // `loaded` is unchanged
//
// Waits: `base_delay * exponential_base ^ n` seconds before retry n+1 (n from 0), at most
// `max_delay`; with `jitter` a random share of up to half of it is taken off, so that
// callers that failed together do not come back together. An error that says when to come
// back (BaseError::retry_after_seconds) sets the wait instead, clamped to
// `max_retry_after`.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/json.hpp"

namespace vorn_core {

class RandomSource;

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

}  // namespace vorn_core
