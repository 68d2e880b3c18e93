#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/exceptions.hpp"
#include "vorn_rizurodez/exceptions/error_extractor.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

using extractor_strategy::BaseExtractionStrategy;

// Reads the status and headers of the raw error's response, as provider strategies do.
class ResponseExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(ResponseExtractionStrategy)
  std::optional<int> extract_status_code(const RaisedError& error) const override { return error.response_status(); }
  HeaderFields extract_headers(const RaisedError& error) const override { return error.response_headers(); }
};

// A provider row for the test only, removed again afterwards.
class RegisteredForTest {
 public:
  RegisteredForTest() {
    error_extractor::EXTRACTOR_MAP().set(
        "test-provider",
        error_extractor::make_provider_extractor(error_extractor::strategy_class<ResponseExtractionStrategy>()));
  }
  ~RegisteredForTest() { error_extractor::EXTRACTOR_MAP().erase("test-provider"); }
};

TEST(RetryWithTranslator, RateLimitIsTranslatedAndItsHintSetsTheWait) {
  const RegisteredForTest registered;
  vorn_core::RetryConfig config{.max_retries = 1, .jitter = false};
  config.error_translators.push_back(InvokerErrorTranslator("test-provider", "TestLMInvoker"));

  std::vector<double> waits;
  vorn_core::RetryHooks hooks;
  hooks.sleep = [&waits](std::chrono::duration<double> wait) -> boost::asio::awaitable<void> {
    waits.push_back(wait.count());
    co_return;
  };
  int attempts = 0;
  auto operation = [&attempts]() -> boost::asio::awaitable<int> {
    if (++attempts == 1) {
      throw RawProviderError({.type_name = "acme.RateLimitError",
                              .message = "slow down",
                              .status_code = 429,
                              .headers = {{"Retry-After", "7"}}});
    }
    co_return 42;
  };
  EXPECT_EQ(vorn_test::run(vorn_core::retry(operation, config, hooks)), 42);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(waits, std::vector<double>{7.0});
}

TEST(RetryWithTranslator, TheCallerSeesTheTranslatedError) {
  const RegisteredForTest registered;
  vorn_core::RetryConfig config;
  config.error_translators.push_back(InvokerErrorTranslator("test-provider", "TestLMInvoker"));
  auto operation = []() -> boost::asio::awaitable<int> {
    throw RawProviderError({.type_name = "acme.NotFoundError", .message = "no such model", .status_code = 404});
    co_return 0;
  };
  try {
    vorn_test::run(vorn_core::retry(operation, config));
    ADD_FAILURE() << "no error";
  } catch (const ModelNotFoundError& error) {
    EXPECT_EQ(error.message(), "[TestLMInvoker] " + std::string(ModelNotFoundError::info.default_message));
    EXPECT_EQ(error.debug_info(), Json({{"status_code", 404},
                                        {"class_name", "TestLMInvoker"},
                                        {"error_type", "NotFoundError"},
                                        {"original_message", "no such model"}}));
  }
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions
