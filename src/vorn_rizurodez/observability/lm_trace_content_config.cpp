/*
 * Implements LMTraceContentConfig's JSON form, its equality and its input and output checks, and
 * routes configure, get and override through one lazily built accessor set. The flags table pairs
 * each option name with its member pointer, so from_json, to_json and operator== all walk the same
 * fourteen entries. has_input_capture_enabled and has_output_capture_enabled list their flags by
 * hand, so a new flag needs a member, a table row and, where it applies, an entry in one of those
 * checks.
 */
#include <array>
#include <string>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace vorn_rizurodez::observability {
namespace {

// One option, made of its JSON key and a pointer to the bool member it sets.
struct Flag {
  const char* name;
  bool LMTraceContentConfig::*member;
};

// Row order is the key order that to_json emits, since Json is an ordered_json.
constexpr std::array<Flag, 14> flags{{
    {"system_instructions", &LMTraceContentConfig::system_instructions},
    {"tool_definitions", &LMTraceContentConfig::tool_definitions},
    {"input_text", &LMTraceContentConfig::input_text},
    {"input_tool_calls", &LMTraceContentConfig::input_tool_calls},
    {"input_tool_results", &LMTraceContentConfig::input_tool_results},
    {"input_attachments", &LMTraceContentConfig::input_attachments},
    {"output_text", &LMTraceContentConfig::output_text},
    {"output_structured", &LMTraceContentConfig::output_structured},
    {"output_thinking", &LMTraceContentConfig::output_thinking},
    {"output_tool_calls", &LMTraceContentConfig::output_tool_calls},
    {"output_attachments", &LMTraceContentConfig::output_attachments},
    {"output_citations", &LMTraceContentConfig::output_citations},
    {"output_code_exec_results", &LMTraceContentConfig::output_code_exec_results},
    {"output_mcp_calls", &LMTraceContentConfig::output_mcp_calls},
}};

// The function-local static builds the accessors on first use from a default-constructed
// configuration, and C++ makes that first construction thread-safe.
const vorn_core::ContentCaptureAccessors<LMTraceContentConfig>& accessors() {
  static const auto built =
      vorn_core::build_content_capture_accessors(LMTraceContentConfig{}, vorn_core::CaptureDomain::LM_TRACE_CONTENT);
  return built;
}

// Registers the domain when the program starts, so a capture map naming it can be opened
// before anything asked for this configuration.
[[maybe_unused]] const bool registered_at_start = (accessors(), true);

}  // namespace

bool LMTraceContentConfig::has_input_capture_enabled() const {
  return input_text || input_tool_calls || input_tool_results || input_attachments;
}

bool LMTraceContentConfig::has_output_capture_enabled() const {
  return output_text || output_structured || output_thinking || output_tool_calls || output_attachments ||
         output_citations || output_code_exec_results || output_mcp_calls;
}

// Compares the byte limit, then each flag in table order, returning false at the first difference.
bool operator==(const LMTraceContentConfig& left, const LMTraceContentConfig& right) {
  if (left.max_attribute_bytes != right.max_attribute_bytes) return false;
  for (const auto& flag : flags) {
    if (left.*flag.member != right.*flag.member) return false;
  }
  return true;
}

// Starts from a default-constructed config, so a key absent from the object keeps its default; for
// example {"input_text": true, "max_attribute_bytes": 0} gives input_text on, every other flag off
// and a limit of 0.
LMTraceContentConfig LMTraceContentConfig::from_json(const Json& json) {
  if (!json.is_object()) throw exceptions::RizurodezValueError("The LM trace content configuration must be a JSON object.");
  LMTraceContentConfig config;
  for (const auto& [key, value] : json.items()) {
    if (key == "max_attribute_bytes") {
      // Both checks run before the value is read, so 1.5, -1 and "10" each throw.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
        throw exceptions::RizurodezValueError("`max_attribute_bytes` must be a whole number of at least 0.");
      }
      config.max_attribute_bytes = value.get<std::int64_t>();
      continue;
    }
    const Flag* found = nullptr;
    // The unknown-key check comes before the type check, so an unknown key with a non-boolean
    // value is reported as unknown.
    for (const auto& flag : flags) {
      if (key == flag.name) found = &flag;
    }
    if (!found) throw exceptions::RizurodezValueError("Unknown LM trace content option '" + key + "'.");
    if (!value.is_boolean()) throw exceptions::RizurodezValueError("`" + key + "` must be a boolean.");
    config.*(found->member) = value.get<bool>();
  }
  return config;
}

void to_json(Json& json, const LMTraceContentConfig& config) {
  // Replaces whatever json held with a fresh object before filling it.
  json = Json::object();
  for (const auto& flag : flags) json[flag.name] = config.*flag.member;
  json["max_attribute_bytes"] = config.max_attribute_bytes;
}

// All three entry points go through accessors(), so the domain is built by whichever runs first,
// even if another translation unit calls it before registered_at_start has been initialised.
void configure_lm_trace_content(const LMTraceContentConfig& config) { accessors().configure(config); }

LMTraceContentConfig get_lm_trace_content_config() { return accessors().get(); }

vorn_core::CaptureScope override_lm_trace_content(const LMTraceContentConfig& config) {
  return accessors().get.override(config);
}

}  // namespace vorn_rizurodez::observability
