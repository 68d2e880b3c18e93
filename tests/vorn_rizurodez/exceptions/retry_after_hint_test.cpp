#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/extractor_strategy/retry_after_hint.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

std::string http_date(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST(RetryAfterHint, ReadsSecondsMillisecondsAndDates) {
  struct Case {
    std::string label;
    HeaderFields headers;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"seconds", {{"Retry-After", "7"}}, 7},
      {"fraction rounds up", {{"retry-after", "2.1"}}, 3},
      {"negative becomes zero", {{"retry-after", "-5"}}, 0},
      {"milliseconds win", {{"retry-after", "60"}, {"retry-after-ms", "1500"}}, 2},
      {"unreadable milliseconds give nothing", {{"retry-after", "60"}, {"Retry-After-Ms", "soon"}}, std::nullopt},
      {"later field of the same name wins", {{"Retry-After", "1"}, {"retry-after", "4"}}, 4},
      {"date in the past", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0},
      {"neither number nor date", {{"retry-after", "soon"}}, std::nullopt},
      {"date with another zone", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 UTC"}}, std::nullopt},
      {"infinite", {{"retry-after", "inf"}}, std::nullopt},
      {"not a number", {{"retry-after", "nan"}}, std::nullopt},
      {"no header", {{"x-ratelimit-reset", "5"}}, std::nullopt},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    EXPECT_EQ(retry_after_hint(test_case.headers), test_case.expected);
  }
  const auto later = http_date(std::chrono::system_clock::now() + std::chrono::seconds(120));
  const auto wait = retry_after_hint({{"Retry-After", later}});
  ASSERT_TRUE(wait.has_value());
  EXPECT_GE(*wait, 118);
  EXPECT_LE(*wait, 120);
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::extractor_strategy
