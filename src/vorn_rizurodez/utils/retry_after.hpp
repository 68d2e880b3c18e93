#pragma once
// Parses the wait hint of a rate-limit or overload response into whole seconds.
//
//   auto wait = parse_retry_after({{"Retry-After", "120"}});              // 120
//   auto wait = parse_retry_after({{"retry-after-ms", 1500}});            // 2
//   auto wait = parse_retry_after(headers, fake_clock.wall());            // HTTP dates
//
// "retry-after-ms" (milliseconds) decides alone when present; otherwise "retry-after" as
// seconds or as an IMF-fixdate HTTP date taken as UTC. Header names compare in lower case
// and a later name wins over an earlier one differing only in case. Waits round up and are
// never negative; an unreadable value, NaN, infinity or a wait beyond the 64-bit range
// gives nothing. The caller (the retry layer) clamps the hint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/clock.hpp"

namespace vorn_rizurodez::utils {

using Json = nlohmann::ordered_json;

inline constexpr int MILLISECONDS_PER_SECOND = 1000;
inline constexpr std::string_view HTTP_DATE_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";

// Header fields in their order; a value may be text, a number or null.
using HeaderFields = std::vector<std::pair<std::string, Json>>;

std::optional<std::int64_t> parse_retry_after(const HeaderFields& headers);
std::optional<std::int64_t> parse_retry_after(const HeaderFields& headers, const vorn_core::WallClock& clock);

}  // namespace vorn_rizurodez::utils
