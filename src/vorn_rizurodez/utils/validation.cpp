/*
 * Implements the platform, trace-attribute, attachment-type and URL helpers declared in the
 * header. The function-local logger serves only the deprecated URL alias; trace validation warns
 * through the logger its caller passes, whose parameter hides that function.
 */
#include "vorn_rizurodez/utils/validation.hpp"

#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::utils {

using exceptions::RizurodezOSError;
using exceptions::RizurodezValueError;

namespace {

const vorn_core::Logger& validation_logger() {
  // The language makes this static initialize once, even when first calls race, and keeps the
  // logger for the rest of the program.
  static const auto instance = vorn_core::LoggerManager().get_logger("vorn_rizurodez.utils.validation");
  return *instance;
}

// Only null, arrays, objects, binary and discarded values reach this from the trace check, so a
// discarded value reads "object".
std::string_view type_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "NoneType";
    case nlohmann::ordered_json::value_t::array: return "list";
    case nlohmann::ordered_json::value_t::object: return "dict";
    case nlohmann::ordered_json::value_t::binary: return "bytes";
    default: return "object";
  }
}

}  // namespace

std::string_view current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

void validate_os(std::string_view supported_os, std::string_view module_name) {
  // A single name becomes a one-element list and follows the same prefix rule.
  validate_os(std::vector<std::string>{std::string(supported_os)}, module_name, current_platform());
}

void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name) {
  validate_os(supported_os, module_name, current_platform());
}

void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform) {
  // An empty list has no prefix that could match, so it fails with its own message instead of
  // listing nothing.
  if (supported_os.empty()) {
    throw RizurodezOSError("The " + pystyle::repr(module_name) +
                           " is not supported on any operating system. Use a different component.");
  }
  for (const auto& prefix : supported_os) {
    // This is a prefix test, not an equality test: a prefix "win" accepts the platform "win32".
    if (platform.starts_with(prefix)) return;
  }
  std::string listed;
  // Prefixes are joined with ", " in the given order, so {"linux", "darwin"} reads "linux,
  // darwin".
  for (const auto& prefix : supported_os) listed += (listed.empty() ? "" : ", ") + prefix;
  throw RizurodezOSError("The " + pystyle::repr(module_name) + " is only supported on the following systems: " +
                         listed + ". Run it on a supported system.");
}

TraceAttributes validate_trace_attributes(const std::optional<nlohmann::ordered_json>& trace_attributes,
                                          const vorn_core::Logger& validation_logger) {
  TraceAttributes result;
  // An absent value, null, or any non-object such as an array gives an empty result and logs no
  // warning.
  if (!trace_attributes || !trace_attributes->is_object()) return result;
  for (const auto& [key, value] : trace_attributes->items()) {
    if (value.is_string()) {
      result.emplace_back(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      result.emplace_back(key, value.get<bool>());
    } else if (value.is_number_integer()) {
      // Whole numbers become std::int64_t and others become double, so 1 and 1.5 land in different
      // alternatives of TraceValue.
      result.emplace_back(key, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      result.emplace_back(key, value.get<double>());
    } else {
      // A bad value is logged and skipped rather than thrown, so the other keys are still kept in
      // their input order.
      validation_logger.warning("Skipping trace attribute " + pystyle::repr(key) + " with unsupported value type " +
                     pystyle::repr(type_name(value)) + ".");
    }
  }
  return result;
}

std::string attachment_types_text(const std::set<schema::AttachmentType>& types) {
  if (types.empty()) return "None";
  std::string out;
  // The set iterates in the enum's own order, so the text is the same whatever order the types
  // were inserted.
  for (auto type : types) {
    if (!out.empty()) out += ", ";
    out += to_string(type);
  }
  return out;
}

bool is_valid_url(std::string_view text) {
  validation_logger().warning(
      "Importing 'is_valid_url' from 'vorn_rizurodez.utils.validation' is deprecated. Please use 'from "
      "vorn_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0.");
  return vorn_core::is_valid_url(text);
}

}  // namespace vorn_rizurodez::utils
