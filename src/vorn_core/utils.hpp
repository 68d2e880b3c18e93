#pragma once
// Small services used across the system.
//
//   vorn_core::validate_enum<EventType>("response");          // ValueError when unknown
//   std::string text = vorn_core::get_value_repr(Json{{"a", 1}});   // {'a': 1}
//   bool ok = vorn_core::is_valid_url("https://example.org/a.png");
//   vorn_core::check_optional_packages({"openai"}, std::nullopt, "openai");
//   std::vector<double> scores = vorn_core::cosine(query, {doc1, doc2});
//
//   auto old_api = vorn_core::deprecated({.deprecated_in = "0.4", .removed_in = "0.6",
//                                         .details = "Use new_api instead."},
//                                        "old_api", [](int x) { return new_api(x); });

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pystyle/enumeration.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/json.hpp"

namespace vorn_core {

// ---------------------------------------------------------------------------------------
// Enumerations

namespace detail {
[[noreturn]] void throw_invalid_enum_value(std::string_view value, std::string_view class_name,
                                           const std::vector<std::string_view>& valid_values);
}  // namespace detail

// Returns when `value` is the value of one of E's members; otherwise raises ValueError
// "Invalid value 'x' for EventType. Valid values: 'activity', 'code', ...".
template <pystyle::StringEnum E>
void validate_enum(std::string_view value) {
  using Traits = pystyle::enum_traits<E>;
  if (Traits::from_value(value)) return;
  std::vector<std::string_view> valid;
  for (E member : Traits::members()) valid.push_back(Traits::value(member));
  detail::throw_invalid_enum_value(value, Traits::class_name, valid);
}

// A member is always valid.
template <pystyle::StringEnum E>
void validate_enum(E) {}

// A JSON value: only a text can be a member's value.
template <pystyle::StringEnum E, std::same_as<Json> J>
void validate_enum(const J& value) {
  if (value.is_string()) {
    validate_enum<E>(std::string_view(value.template get_ref<const std::string&>()));
  } else {
    validate_enum<E>(std::string_view(value.dump()));
  }
}

// ---------------------------------------------------------------------------------------
// Deprecation notices

struct DeprecationInfo {
  std::string deprecated_in;
  std::string removed_in;
  std::string details;
};

// The notice text: "'name' is deprecated since version 0.4 and will be removed in version
// 0.6. Use new_api instead."
std::string deprecation_message(std::string_view name, const DeprecationInfo& info);

// Logs the notice as a warning on the "vorn_core.deprecation" logger, once per call site.
void warn_deprecated(std::string_view name, const DeprecationInfo& info,
                     std::source_location site = std::source_location::current());

// Wraps a callable: the wrapper takes the same arguments and gives the same result, and
// logs the notice the first time it (or any copy of it) is called.
template <class Function>
auto deprecated(DeprecationInfo info, std::string name, Function function) {
  struct Shared {
    DeprecationInfo info;
    std::string name;
    Function function;
    std::once_flag noticed;
  };
  auto shared = std::make_shared<Shared>(std::move(info), std::move(name), std::move(function));
  return [shared](auto&&... args) -> decltype(auto) {
    std::call_once(shared->noticed, [&] { warn_deprecated(shared->name, shared->info); });
    return std::invoke(shared->function, std::forward<decltype(args)>(args)...);
  };
}

// ---------------------------------------------------------------------------------------
// Values as text

// The host's repr text of a value ({'a': 1}, 'text', None, True, 1.5).
template <class T>
  requires requires(const T& value) { pystyle::repr(value); }
std::string get_value_repr(const T& value) {
  return pystyle::repr(value);
}

// ---------------------------------------------------------------------------------------
// URL safety

// True only for an absolute http or https URL whose host may be public: IP literals of
// loopback, private, shared, link-local, multicast, unspecified, documentation and
// otherwise reserved ranges (IPv4-mapped and other IPv4-embedding IPv6 forms included),
// numeric host forms that resolvers read as such addresses ("127.1", "0x7f000001"),
// "localhost" and the other loopback names of hosts files, names below "localhost" or
// "localdomain", and names with an empty label are refused. Names compare in any case and
// without a trailing dot ("LOCALHOST."). Host names are judged by their text only, so the
// check can run before any lookup; where a name resolves to is for the transport to check
// when it connects. Never throws.
bool is_valid_url(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------
// Optional features

// Raised when an optional feature was left out of this build.
class ImportError : public BaseError {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(ImportError)
};

// Declares an optional package as left out of this build, with the build option that
// brings it in (e.g. "transformers", "VORN_WITH_CHAT_TEMPLATES"). Packages not declared
// are part of the build.
void mark_optional_package_unavailable(std::string package, std::string build_option);
// Undoes the declaration (for tests).
void mark_optional_package_available(std::string_view package);

// Returns when every package is part of this build; otherwise raises ImportError with
// `error_message` when given, else a message naming the missing packages, the `extras`
// group and the build options to switch on.
void check_optional_packages(const std::vector<std::string>& packages,
                             const std::optional<std::string>& error_message = std::nullopt,
                             const std::optional<std::string>& extras = std::nullopt);
inline void check_optional_packages(const std::string& package,
                                    const std::optional<std::string>& error_message = std::nullopt,
                                    const std::optional<std::string>& extras = std::nullopt) {
  check_optional_packages(std::vector<std::string>{package}, error_message, extras);
}

// ---------------------------------------------------------------------------------------
// Similarity

// The cosine similarity of each candidate to the reference, in candidate order. A zero
// vector (reference or candidate) has no direction: its similarity is 0.0, never NaN.
// A candidate whose length differs from the reference's raises ValueError.
std::vector<double> cosine(std::span<const double> reference_vector,
                           const std::vector<std::vector<double>>& candidate_vectors);

}  // namespace vorn_core
