#include "vorn_core/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using vorn_core::BaseError;
using vorn_core::Json;
using vorn_core::RetryConfig;
using namespace std::chrono_literals;

class FlakyError : public BaseError {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(FlakyError)
};

class FatalError : public BaseError {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(FatalError)
};

class TranslatedError : public BaseError {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(TranslatedError)
};

// Records the waits `retry` asks for instead of waiting.
struct RecordedSleeps {
  std::vector<double> seconds;
  vorn_core::RetryHooks hooks() {
    return {.sleep = [this](std::chrono::duration<double> delay) -> asio::awaitable<void> {
      seconds.push_back(delay.count());
      co_return;
    }};
  }
};

// Fails the first `failures` calls with FlakyError, then returns the call number.
struct FlakyOperation {
  int failures;
  int calls = 0;
  asio::awaitable<int> operator()() {
    ++calls;
    if (calls <= failures) throw FlakyError("attempt " + std::to_string(calls) + " failed");
    co_return calls;
  }
};

TEST(Retry, AttemptsOnceMoreForEveryAllowedRetry) {
  struct Case {
    int max_retries;
    int failures;
    int expected_calls;
    bool succeeds;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 1, true}, {0, 1, 1, false}, {2, 2, 3, true}, {2, 3, 3, false}, {3, 1, 2, true}}) {
    SCOPED_TRACE("max_retries=" + std::to_string(c.max_retries) + " failures=" + std::to_string(c.failures));
    FlakyOperation operation{c.failures};
    RecordedSleeps sleeps;
    RetryConfig config{.max_retries = c.max_retries, .jitter = false};
    auto attempt = [&] { return operation(); };
    if (c.succeeds) {
      EXPECT_EQ(vorn_test::run(vorn_core::retry(attempt, config, sleeps.hooks())), c.expected_calls);
    } else {
      EXPECT_THROW(vorn_test::run(vorn_core::retry(attempt, config, sleeps.hooks())), FlakyError);
    }
    EXPECT_EQ(operation.calls, c.expected_calls);
    EXPECT_EQ(sleeps.seconds.size(), static_cast<std::size_t>(c.expected_calls - 1));
  }
}

TEST(Retry, BacksOffExponentiallyUpToTheMaximumAndJitterOnlyShortens) {
  FlakyOperation operation{5};
  RecordedSleeps sleeps;
  RetryConfig config{.max_retries = 5, .base_delay = 0.5, .max_delay = 3.0, .exponential_base = 2.0, .jitter = false};
  EXPECT_EQ(vorn_test::run(vorn_core::retry([&] { return operation(); }, config, sleeps.hooks())), 6);
  EXPECT_EQ(sleeps.seconds, (std::vector<double>{0.5, 1.0, 2.0, 3.0, 3.0}));

  vorn_core::SeededRandom random(7);
  config.jitter = true;
  for (int n = 0; n < 5; ++n) {
    const double plain = std::min(3.0, 0.5 * (1 << n));
    const double jittered = config.backoff(n, random).count();
    EXPECT_GE(jittered, plain / 2);
    EXPECT_LE(jittered, plain);
  }
}

TEST(Retry, TimesOutAHangingAttemptAndRetriesIt) {
  int calls = 0;
  std::vector<bool> cancelled;
  auto hangs = [&]() -> asio::awaitable<int> {
    ++calls;
    try {
      co_await vorn_test::sleep_ms(10'000);
    } catch (const boost::system::system_error& error) {
      cancelled.push_back(error.code() == asio::error::operation_aborted);
      throw;
    }
    co_return 0;
  };
  RecordedSleeps sleeps;
  RetryConfig config{.max_retries = 1, .timeout = 0.02};
  try {
    vorn_test::run(vorn_core::retry(hangs, config, sleeps.hooks()));
    FAIL() << "no error";
  } catch (const vorn_core::TimeoutError& error) {
    EXPECT_EQ(error.class_name(), "TimeoutError");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cancelled, (std::vector<bool>{true, true}));
}

TEST(Retry, TranslatorsRunInOrderOnEveryFailureAndTheirResultIsRaised) {
  std::vector<std::string> seen;
  auto to_translated = [&](std::exception_ptr error) -> std::exception_ptr {
    seen.push_back("first:" + std::string(vorn_core::class_name_of(error)));
    return std::make_exception_ptr(vorn_core::with_cause(TranslatedError("translated"), error));
  };
  auto observe = [&](std::exception_ptr error) -> std::exception_ptr {
    seen.push_back("second:" + std::string(vorn_core::class_name_of(error)));
    return nullptr;  // keeps the error it was given
  };
  FlakyOperation operation{10};
  RecordedSleeps sleeps;
  RetryConfig config{.max_retries = 1, .error_translators = {to_translated, observe}};
  try {
    vorn_test::run(vorn_core::retry([&] { return operation(); }, config, sleeps.hooks()));
    FAIL() << "no error";
  } catch (const TranslatedError& error) {
    EXPECT_EQ(vorn_core::message_of(error.cause()), "attempt 2 failed");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first:FlakyError", "second:TranslatedError", "first:FlakyError",
                                            "second:TranslatedError"}));
}

TEST(Retry, RetriesOnlyWhatThePredicateAccepts) {
  int calls = 0;
  auto fatal = [&]() -> asio::awaitable<int> {
    ++calls;
    throw FatalError("no point");
    co_return 0;
  };
  RecordedSleeps sleeps;
  RetryConfig config{.max_retries = 3, .retry_on_exceptions = vorn_core::retry_on<FlakyError>()};
  EXPECT_THROW(vorn_test::run(vorn_core::retry(fatal, config, sleeps.hooks())), FatalError);
  EXPECT_EQ(calls, 1);
}

TEST(Retry, HonoursARetryAfterHintClampedToTheMaximum) {
  for (const auto& [hint, expected] : std::vector<std::pair<double, double>>{{2.5, 2.5}, {1000, 60.0}, {-3, 0}}) {
    int calls = 0;
    auto limited = [&, hint = hint]() -> asio::awaitable<int> {
      if (++calls == 1) {
        FlakyError error("rate limited");
        error.set_retry_after_seconds(hint);
        throw error;
      }
      co_return calls;
    };
    RecordedSleeps sleeps;
    RetryConfig config{.max_retries = 1};
    EXPECT_EQ(vorn_test::run(vorn_core::retry(limited, config, sleeps.hooks())), 2);
    EXPECT_EQ(sleeps.seconds, std::vector<double>{expected}) << "hint " << hint;
  }
}

TEST(Retry, CallerCancellationPassesThroughUntranslatedAndUnretried) {
  int calls = 0, translated = 0;
  bool operation_saw_abort = false;
  auto slow = [&]() -> asio::awaitable<int> {
    ++calls;
    try {
      co_await vorn_test::sleep_ms(10'000);
    } catch (const boost::system::system_error& error) {
      operation_saw_abort = error.code() == asio::error::operation_aborted;
      throw;
    }
    co_return 0;
  };
  RetryConfig config{.max_retries = 3, .timeout = 60.0};
  config.error_translators.push_back([&](std::exception_ptr error) {
    ++translated;
    return error;
  });

  asio::io_context context;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  asio::co_spawn(context, vorn_core::retry(slow, config),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, int) { outcome = error; }));
  asio::steady_timer trigger(context, 20ms);
  trigger.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  context.run_for(5s);

  ASSERT_TRUE(outcome);
  EXPECT_TRUE(vorn_core::is_cancellation(outcome));
  EXPECT_TRUE(operation_saw_abort);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(translated, 0);
}

TEST(Retry, AbortFromTheOperationItselfIsNeitherTranslatedNorRetried) {
  int calls = 0, translated = 0;
  auto aborted = [&]() -> asio::awaitable<int> {
    ++calls;
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return 0;
  };
  RetryConfig config{.max_retries = 2};
  config.error_translators.push_back([&](std::exception_ptr error) {
    ++translated;
    return error;
  });
  RecordedSleeps sleeps;
  EXPECT_THROW(vorn_test::run(vorn_core::retry(aborted, config, sleeps.hooks())), boost::system::system_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(translated, 0);
}

TEST(RetryConfig, DefaultsRunOnceWithoutTimeLimit) {
  RetryConfig config;
  EXPECT_EQ(config.max_retries, 0);
  EXPECT_FALSE(config.timeout);
  FlakyOperation operation{1};
  EXPECT_THROW(vorn_test::run(vorn_core::retry([&] { return operation(); }, config)), FlakyError);
  EXPECT_EQ(operation.calls, 1);
}

TEST(RetryConfig, ModelValidateReadsFieldsAndRejectsBadOnes) {
  auto config = RetryConfig::model_validate(Json{{"timeout", 12}, {"max_retries", 2}, {"jitter", false}});
  EXPECT_EQ(config.timeout, 12.0);
  EXPECT_EQ(config.max_retries, 2);
  EXPECT_FALSE(config.jitter);
  EXPECT_EQ(RetryConfig::model_validate(Json{{"timeout", nullptr}, {"error_translators", Json::array()}}).timeout,
            std::nullopt);

  struct Bad {
    Json mapping;
    std::string message;
  };
  for (const Bad& bad : std::vector<Bad>{
           {Json{{"retries", 3}}, "RetryConfig: unknown field 'retries'"},
           {Json{{"max_retries", -1}}, "RetryConfig: max_retries must be a non-negative integer, got -1 (number)"},
           {Json{{"max_retries", 1.5}}, "RetryConfig: max_retries must be a non-negative integer, got 1.5 (number)"},
           {Json{{"max_retries", "2"}}, "RetryConfig: max_retries must be a non-negative integer, got \"2\" (string)"},
           {Json{{"timeout", "10"}}, "RetryConfig: timeout must be a number, got \"10\" (string)"},
           {Json{{"timeout", 0}}, "RetryConfig: timeout must be a positive number of seconds or absent, got 0.0"},
           {Json{{"jitter", 1}}, "RetryConfig: jitter must be a boolean, got 1 (number)"},
           {Json{{"exponential_base", 0.5}}, "RetryConfig: exponential_base must be >= 1, got 0.5"},
           {Json{{"error_translators", Json::array({"x"})}},
            "RetryConfig: error_translators holds callables and cannot be read from JSON, got [\"x\"] (array)"},
           {Json::array(), "RetryConfig: expected a mapping of field names, got [] (array)"},
       }) {
    try {
      RetryConfig::model_validate(bad.mapping);
      ADD_FAILURE() << "accepted " << bad.mapping.dump();
    } catch (const vorn_core::ValueErrorKind& kind) {
      EXPECT_EQ(vorn_core::as_base_error(kind)->message(), bad.message);
    }
  }
}

TEST(RetryConfig, ModelCopyReplacesFieldsAndLeavesTheSourceAlone) {
  RetryConfig source{.max_retries = 1, .timeout = 5.0};
  source.error_translators.push_back([](std::exception_ptr error) { return error; });
  auto copy = source.model_copy(Json{{"timeout", 30}});
  EXPECT_EQ(source.timeout, 5.0);
  EXPECT_EQ(copy.timeout, 30.0);
  EXPECT_EQ(copy.max_retries, 1);
  EXPECT_EQ(copy.error_translators.size(), 1u);
  EXPECT_THROW(source.model_copy(Json{{"max_delay", -1}}), vorn_core::ValueError);
  EXPECT_EQ(Json(copy).dump(),
            R"({"max_retries":1,"timeout":30.0,"base_delay":1.0,"max_delay":10.0,"exponential_base":2.0,)"
            R"("jitter":true,"max_retry_after":60.0})");
}

}  // namespace
