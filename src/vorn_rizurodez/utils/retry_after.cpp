#include "vorn_rizurodez/utils/retry_after.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "pystyle/text.hpp"

namespace vorn_rizurodez::utils {

namespace {

// Why a value could not be read; only a value error moves on to the HTTP-date form.
struct NotANumber {};
struct Unreadable {};

std::int64_t whole_seconds(double seconds) {
  if (std::isnan(seconds)) throw NotANumber{};  // the host cannot round NaN: a value error
  const double rounded = std::ceil(seconds);
  if (!std::isfinite(rounded) || rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    throw Unreadable{};
  }
  return rounded < 0 ? 0 : static_cast<std::int64_t>(rounded);
}

double to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      return pystyle::to_float(value.get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
      throw NotANumber{};
    }
  }
  throw Unreadable{};  // lists, maps, booleans: no number form and no date
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
  // The stream parser may stop quietly at the end of the text, so the trailing "GMT" is
  // checked here.
  if (!text.ends_with(" GMT")) return std::nullopt;
  std::tm parts{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, std::string(HTTP_DATE_FORMAT).c_str());
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

std::optional<std::int64_t> parse_retry_after(const HeaderFields& headers) {
  return parse_retry_after(headers, vorn_core::system_wall_clock());
}

std::optional<std::int64_t> parse_retry_after(const HeaderFields& headers, const vorn_core::WallClock& clock) {
  std::map<std::string, const Json*> lowered;
  for (const auto& [name, value] : headers) lowered[pystyle::lower(name)] = &value;
  try {
    if (auto found = lowered.find("retry-after-ms"); found != lowered.end()) {
      return whole_seconds(to_number(*found->second) / MILLISECONDS_PER_SECOND);
    }
    auto found = lowered.find("retry-after");
    if (found == lowered.end() || found->second->is_null()) return std::nullopt;
    try {
      return whole_seconds(to_number(*found->second));
    } catch (const NotANumber&) {
      if (!found->second->is_string()) return std::nullopt;
      const auto instant = parse_http_date(found->second->get_ref<const std::string&>());
      if (!instant) return std::nullopt;
      const std::chrono::duration<double> wait = *instant - clock.now();
      return whole_seconds(wait.count());
    }
  } catch (const NotANumber&) {
    return std::nullopt;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace vorn_rizurodez::utils
