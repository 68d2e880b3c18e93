// Retry-after hints from response headers, with an injected clock for HTTP dates.

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/utils/retry_after.hpp"

namespace vorn_rizurodez::utils {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryAfter, NumbersInEitherHeader) {
  struct Case {
    HeaderFields headers;
    std::optional<std::int64_t> expected;
  };
  // Values are seconds, rounded up and clamped at zero. retry-after-ms is divided by 1000 and also
  // rounded up, and when present it replaces retry-after even if unreadable, which gives no value.
  // Infinite, NaN, huge, empty and non-scalar values give none. Of two spellings of the same name,
  // the later one wins.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Retry-After", "120"}}, 120},
      {{{"retry-after", "2.1"}}, 3},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-5"}}, 0},
      {{{"retry-after", " 7 "}}, 7},
      {{{"retry-after", 4.5}}, 5},
      {{{"RETRY-AFTER-MS", "1500"}}, 2},
      {{{"retry-after-ms", "1000"}}, 1},
      {{{"retry-after-ms", "1001"}}, 2},
      {{{"retry-after-ms", "1"}}, 1},
      {{{"retry-after-ms", "0"}}, 0},
      {{{"retry-after-ms", "-500"}}, 0},
      {{{"retry-after-ms", "3000"}, {"retry-after", "60"}}, 3},
      {{{"retry-after-ms", "soon"}, {"retry-after", "60"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after-ms", "inf"}}, std::nullopt},
      {{{"retry-after", "nan"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", nullptr}}, std::nullopt},
      {{{"retry-after", Json::array({1})}}, std::nullopt},
      {{{"retry-after", "1e300"}}, std::nullopt},
      {{{"Retry-After", "10"}, {"retry-after", "20"}}, 20},
      {{{"retry-after", "20"}, {"Retry-After", "10"}}, 10},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(parse_retry_after(headers), expected) << Json(headers).dump();
  }
}

TEST(ParseRetryAfter, HttpDatesCountFromTheClock) {
  // 2025-01-01T00:00:00Z plus a fraction of a second: the wait still rounds to 30.
  vorn_core::FakeClock clock;
  clock.advance(400ms);
  struct Case {
    std::string value;
    std::optional<std::int64_t> expected;
  };
  // Only the form "day, DD Mon YYYY HH:MM:SS GMT" is parsed, and a date already past gives 0. The
  // long weekday form, the form without a comma and ISO 8601 text all give none.
  const Case cases[] = {
      {"Wed, 01 Jan 2025 00:00:30 GMT", 30},
      {"Mon, 01 Jan 2025 00:00:30 GMT", 30},  // the day name is not checked
      {"Tue, 31 Dec 2024 23:00:00 GMT", 0},
      {"Wed, 01 Jan 2025 00:00:30", std::nullopt},
      {"Wednesday, 01-Jan-25 00:00:30 GMT", std::nullopt},
      {"Wed Jan  1 00:00:30 2025", std::nullopt},
      {"2025-01-01T00:00:30Z", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The clock's wall time is passed in explicitly, so results never depend on the real time.
    EXPECT_EQ(parse_retry_after({{"retry-after", value}}, clock.wall()), expected) << value;
  }
}

}  // namespace
}  // namespace vorn_rizurodez::utils
