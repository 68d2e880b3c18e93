// Reads the retry-after hint as the retry-after parser of the utilities package does:
// "retry-after-ms" (milliseconds) wins over "retry-after" (seconds, or an HTTP date taken as
// UTC); whole seconds rounded up, never negative; anything unreadable gives nothing.
#include "vorn_rizurodez/exceptions/extractor_strategy/retry_after_hint.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

#include "pystyle/text.hpp"
#include "vorn_core/clock.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

std::optional<std::int64_t> whole_seconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  const double rounded = std::ceil(seconds);
  if (!std::isfinite(rounded) || rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return rounded < 0 ? 0 : static_cast<std::int64_t>(rounded);
}

// "%a, %d %b %Y %H:%M:%S GMT" as a UTC instant.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  in >> std::ws;
  if (!in.eof()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

std::optional<std::int64_t> retry_after_hint(const HeaderFields& headers) {
  std::optional<std::string> retry_after;
  std::optional<std::string> retry_after_ms;
  for (const auto& [name, value] : headers) {
    const std::string lowered = pystyle::lower(name);
    if (lowered == "retry-after") retry_after = value;      // a later field wins
    if (lowered == "retry-after-ms") retry_after_ms = value;
  }
  try {
    if (retry_after_ms) return whole_seconds(pystyle::to_float(*retry_after_ms) / 1000.0);
    if (!retry_after) return std::nullopt;
    try {
      return whole_seconds(pystyle::to_float(*retry_after));
    } catch (const std::invalid_argument&) {
      const auto instant = parse_http_date(*retry_after);
      if (!instant) return std::nullopt;
      const std::chrono::duration<double> wait = *instant - vorn_core::system_wall_clock().now();
      return whole_seconds(wait.count());
    }
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
