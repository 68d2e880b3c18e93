#pragma once
// Retry configurations for tests: no back-off and no jitter, so retried calls run at once.

#include "vorn_core/retry_config.hpp"

namespace vorn_test {

inline vorn_core::RetryConfig fast_retries(int max_retries, double timeout) {
  vorn_core::RetryConfig config;
  config.max_retries = max_retries;
  config.timeout = timeout;
  config.base_delay = 0.0;
  config.jitter = false;
  return config;
}

}  // namespace vorn_test
