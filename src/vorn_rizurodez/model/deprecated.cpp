/*
 * Builds each deprecated model constant's reason text and logs its one warning. The factories make
 * the reason, `bind` gives the constant its qualified name and logger, and `get` checks that name
 * against one process-wide set under a mutex before it logs. `reset_warnings` empties that set, so
 * every bound constant warns again on its next read.
 */
#include "vorn_rizurodez/model/deprecated.hpp"

#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"

namespace vorn_rizurodez::model {

namespace {

// Qualified names of the constants already warned about, for the whole process.
struct WarnedNames {
  // Guards `names`, because constants can be read from several threads at once.
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

// The set is a function-local static, so it is built on first use, even when a constant is first
// read while another file's statics are being set up.
WarnedNames& warned_names() {
  static WarnedNames warned;
  return warned;
}

// Month 3 and day 7 give "Retired March 07, " followed by the year and a full stop. `at` throws
// std::out_of_range for a month outside 1 to 12.
std::string retirement_text(std::chrono::year_month_day date) {
  static constexpr std::array<std::string_view, 12> MONTHS = {"January", "February", "March",     "April",
                                                              "May",     "June",     "July",      "August",
                                                              "September", "October", "November", "December"};
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  std::string text = "Retired ";
  text += MONTHS.at(month - 1);
  text += ' ';
  if (day < 10) text += '0';
  text += std::to_string(day) + ", " + std::to_string(static_cast<int>(date.year())) + ".";
  return text;
}

}  // namespace

Deprecated::Deprecated(std::string value, std::string reason) : value_(std::move(value)), reason_(std::move(reason)) {}

Deprecated Deprecated::retired(std::string value, std::chrono::year_month_day retired_on) {
  return Deprecated(std::move(value), retirement_text(retired_on));
}

Deprecated Deprecated::superseded(std::string value, std::string_view replacement) {
  return Deprecated(std::move(value), "Superseded by " + std::string(replacement) + ".");
}

Deprecated Deprecated::preview(std::string value, std::string_view replacement) {
  return superseded(std::move(value), replacement);
}

// Callable only on a temporary, as the macro does on a factory result; the returned rvalue lets
// the constant be move-constructed from it.
Deprecated&& Deprecated::bind(std::string_view owner, std::string_view attribute, std::string_view module) && {
  name_ = std::string(owner) + "." + std::string(attribute);
  logger_name_ = module;
  return std::move(*this);
}

void Deprecated::reset_warnings() {
  auto& warned = warned_names();
  std::lock_guard lock(warned.mutex);
  warned.names.clear();
}

const std::string& Deprecated::get() const {
  auto& warned = warned_names();
  {
    std::lock_guard lock(warned.mutex);
    // Checking and inserting under one lock means only the first reader of a bound name logs, and
    // the name counts as warned before the logging runs. An unbound constant skips the set and
    // warns on every read.
    if (!name_.empty() && !warned.names.insert(name_).second) return value_;
  }
  // An unbound constant has no module of its own: its warnings go to this one's logger.
  const std::string_view logger_name = logger_name_.empty() ? std::string_view("vorn_rizurodez.model.deprecated")
                                                            : std::string_view(logger_name_);
  vorn_core::LoggerManager().get_logger(logger_name)->warning("Model constant " + pystyle::repr(name_) + " (" + value_ +
                                                               ") is deprecated. " + reason_);
  return value_;
}

}  // namespace vorn_rizurodez::model
