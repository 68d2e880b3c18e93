#pragma once
// Running a table of raw errors through a strategy and checking what it builds.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy::testing {

struct ResolutionCase {
  std::string label;
  RawProviderErrorArgs args;
  std::string_view expected_class;  // "" when the strategy leaves the error unresolved
  Json expected_debug = nullptr;    // the stage's entry, e.g. {{"status_code", 429}}
};

inline std::exception_ptr raw(RawProviderErrorArgs args) {
  return std::make_exception_ptr(RawProviderError(std::move(args)));
}

// The error's class name and the stage entry at the head of its debug information.
inline void expect_resolutions(const BaseExtractionStrategy& strategy, std::span<const ResolutionCase> cases) {
  for (const ResolutionCase& test_case : cases) {
    SCOPED_TRACE(std::string(strategy.class_name()) + ": " + test_case.label);
    const std::exception_ptr built = strategy.parse(raw(test_case.args), "TestLMInvoker");
    if (test_case.expected_class.empty()) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    const BaseRizurodezError* error = package_error_of(built);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->class_name(), test_case.expected_class);
    const Json& debug = error->debug_info();
    ASSERT_FALSE(debug.empty());
    Json stage_entry = Json::object();
    stage_entry[debug.begin().key()] = debug.begin().value();
    EXPECT_EQ(stage_entry, test_case.expected_debug);
  }
}

// The retry-after seconds recorded on the built error, or nothing.
inline std::optional<std::int64_t> retry_after_of(const BaseExtractionStrategy& strategy, RawProviderErrorArgs args) {
  const std::exception_ptr built = strategy.parse(raw(std::move(args)), "TestLMInvoker");
  const BaseRizurodezError* error = package_error_of(built);
  if (error == nullptr) throw std::logic_error("the strategy resolved nothing");
  const Json& recovery = error->recovery();
  if (!recovery.is_object() || !recovery.contains("retry_after_seconds")) return std::nullopt;
  return recovery["retry_after_seconds"].get<std::int64_t>();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy::testing
