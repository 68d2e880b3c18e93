/*
 * Implements the shared helpers: the ValueError for an unknown enum value, deprecation notices
 * logged once per call site, a process-wide registry of optional packages left out of the build,
 * and cosine similarity. The registry and the record of deprecation sites are function-local
 * statics, each guarded by its own mutex, so marking and checking may happen on any thread. The
 * registry starts empty, so check_optional_packages treats a package as built in until
 * mark_optional_package_unavailable names it.
 */
#include "vorn_core/utils.hpp"

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "vorn_core/logging.hpp"

namespace vorn_core {

namespace detail {

// Builds a quoted, comma-separated list for the message and a JSON array of the same values for
// the debug data. With no valid values, the message ends in an empty list.
void throw_invalid_enum_value(std::string_view value, std::string_view class_name,
                              const std::vector<std::string_view>& valid_values) {
  std::string listed;
  Json valid = Json::array();
  for (std::string_view member : valid_values) {
    if (!listed.empty()) listed += ", ";
    listed += pystyle::repr(member);
    valid.push_back(std::string(member));
  }
  throw ValueError("Invalid value " + pystyle::repr(value) + " for " + std::string(class_name) +
                       ". Valid values: " + listed,
                   Json{{"value", std::string(value)}, {"enum", std::string(class_name)}, {"valid_values", valid}});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Deprecation notices

std::string deprecation_message(std::string_view name, const DeprecationInfo& info) {
  std::string text = "'" + std::string(name) + "' is deprecated since version " + info.deprecated_in +
                     " and will be removed in version " + info.removed_in + ".";
  // An empty details text adds nothing, so the message then ends at "version X.".
  if (!info.details.empty()) text += " " + info.details;
  return text;
}

void warn_deprecated(std::string_view name, const DeprecationInfo& info, std::source_location site) {
  static std::mutex mutex;
  // Keyed by file, line, column and name, so one site warning about two names logs twice. The set
  // only grows while the process runs.
  static std::set<std::tuple<std::string, std::uint_least32_t, std::uint_least32_t, std::string>> noticed;
  {
    std::lock_guard lock(mutex);
    // Only the set check runs under the lock. The warning is logged after the lock is released.
    if (!noticed.emplace(site.file_name(), site.line(), site.column(), std::string(name)).second) return;
  }
  LoggerManager().get_logger("vorn_core.deprecation")->warning(deprecation_message(name, info));
}

// ---------------------------------------------------------------------------------------
// Optional features

namespace {

struct OptionalPackages {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> unavailable;  // package -> build option
};

OptionalPackages& optional_packages() {
  static OptionalPackages packages;
  return packages;
}

}  // namespace

void mark_optional_package_unavailable(std::string package, std::string build_option) {
  auto& packages = optional_packages();
  std::lock_guard lock(packages.mutex);
  // Plain assignment: marking a package again replaces its recorded build option.
  packages.unavailable[std::move(package)] = std::move(build_option);
}

void mark_optional_package_available(std::string_view package) {
  auto& packages = optional_packages();
  std::lock_guard lock(packages.mutex);
  if (auto found = packages.unavailable.find(package); found != packages.unavailable.end()) {
    // Unmarking a package that was never marked does nothing.
    packages.unavailable.erase(found);
  }
}

void check_optional_packages(const std::vector<std::string>& packages_wanted,
                             const std::optional<std::string>& error_message,
                             const std::optional<std::string>& extras) {
  // Missing packages are copied out under the lock, so the message is built and thrown after the
  // lock is released. Order follows packages_wanted, and duplicates appear twice.
  std::vector<std::pair<std::string, std::string>> missing;
  {
    auto& packages = optional_packages();
    std::lock_guard lock(packages.mutex);
    for (const auto& package : packages_wanted) {
      if (auto found = packages.unavailable.find(package); found != packages.unavailable.end()) {
        missing.emplace_back(package, found->second);
      }
    }
  }
  if (missing.empty()) return;
  Json names = Json::array();
  Json options = Json::array();
  std::string listed, switches;
  for (const auto& [package, option] : missing) {
    names.push_back(package);
    options.push_back(option);
    // For missing a→A and b→B this yields listed "'a', 'b'" and switches "-DA=ON -DB=ON".
    listed += (listed.empty() ? "'" : ", '") + package + "'";
    switches += (switches.empty() ? "-D" : " -D") + option + "=ON";
  }
  std::string message;
  // A given error_message replaces the generated text entirely, but the debug data still names the
  // packages, build options and extras.
  if (error_message) {
    message = *error_message;
  } else {
    message = "Optional package" + std::string(missing.size() == 1 ? " " : "s ") + listed +
              (missing.size() == 1 ? " is" : " are") + " not part of this build.";
    if (extras) message += " Install the '" + *extras + "' extra:";
    message += " rebuild with " + switches + ".";
  }
  Json debug{{"packages", names}, {"build_options", options}};
  if (extras) debug["extras"] = *extras;
  throw ImportError(message, debug);
}

// ---------------------------------------------------------------------------------------
// Similarity

std::vector<double> cosine(std::span<const double> reference_vector,
                           const std::vector<std::vector<double>>& candidate_vectors) {
  double reference_norm = 0;
  for (double x : reference_vector) reference_norm += x * x;
  reference_norm = std::sqrt(reference_norm);

  std::vector<double> scores;
  scores.reserve(candidate_vectors.size());
  for (std::size_t i = 0; i < candidate_vectors.size(); ++i) {
    const auto& candidate = candidate_vectors[i];
    if (candidate.size() != reference_vector.size()) {
      throw ValueError("cosine: candidate " + std::to_string(i) + " has " + std::to_string(candidate.size()) +
                           " dimensions, the reference has " + std::to_string(reference_vector.size()),
                       Json{{"candidate_index", i}});
    }
    double dot = 0, norm = 0;
    for (std::size_t k = 0; k < candidate.size(); ++k) {
      dot += reference_vector[k] * candidate[k];
      norm += candidate[k] * candidate[k];
    }
    norm = std::sqrt(norm);
    // Example: reference (1,0) and candidate (1,1) give dot 1 and norms 1 and √2, so the score is
    // about 0.707. A zero vector on either side gives 0.0 instead of a division by zero.
    scores.push_back(reference_norm == 0 || norm == 0 ? 0.0 : dot / (reference_norm * norm));
  }
  return scores;
}

}  // namespace vorn_core
