#pragma once
// Checks called at the edges of other packages: the running platform, trace attributes
// and URLs.
//
//   validate_os("linux", "LinuxMicInput");                 // RizurodezOSError elsewhere
//   auto attributes = validate_trace_attributes(user_attributes, *logger);
//
// `TraceValue` is one attribute value that span attributes accept.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::utils {

using TraceValue = std::variant<std::string, bool, std::int64_t, double>;
// Attributes in their input order.
using TraceAttributes = std::vector<std::pair<std::string, TraceValue>>;

// The lower-case platform name: "linux", "win32", "darwin", ...
std::string_view current_platform();

// Returns when `platform` begins with one of the prefixes; otherwise RizurodezOSError.
void validate_os(std::string_view supported_os, std::string_view module_name);
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name);
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform);

// The text, boolean and number values of a JSON object, in order; every other value is
// left out with a warning through `logger`. Null or an empty object gives nothing.
TraceAttributes validate_trace_attributes(const std::optional<nlohmann::ordered_json>& trace_attributes,
                                          const vorn_core::Logger& logger);

// The attachment types an invoker takes somewhere, as refusals list them: the value texts
// joined by ", " in the set's order, or "None" for an empty set.
std::string attachment_types_text(const std::set<schema::AttachmentType>& types);

// Deprecated alias of vorn_core::is_valid_url; logs a warning on every call.
bool is_valid_url(std::string_view text);

}  // namespace vorn_rizurodez::utils
