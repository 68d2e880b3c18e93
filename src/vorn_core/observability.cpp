/*
 * Decides which content-capture configuration is in effect for a capture domain. Each registered
 * domain has a registration (its default configuration and a parser from JSON) and a process-wide
 * configuration that starts as that default. capture_content parses a JSON map into per-domain
 * configurations and pushes them as frames on a thread-local stack, and the returned CaptureScope
 * pops them when destroyed. in_effect looks for the innermost frame of a domain first and falls
 * back to the process-wide value.
 */
#include "vorn_core/observability.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vorn_core {
namespace {

struct Domain {
  capture_detail::DomainRegistration registration;
  capture_detail::ConfigPtr process_wide;
};

std::mutex capture_registry_mutex;
std::map<CaptureDomain, Domain>& capture_registry() {
  static std::map<CaptureDomain, Domain> domains;
  return domains;
}

struct CaptureFrame {
  CaptureDomain domain;
  capture_detail::ConfigPtr config;
};

// Scopes are synchronous and pinned to their thread, so a thread-local stack is enough.
thread_local std::vector<CaptureFrame> open_frames;

capture_detail::DomainRegistration registration_of(CaptureDomain domain) {
  std::lock_guard lock(capture_registry_mutex);
  auto found = capture_registry().find(domain);
  if (found == capture_registry().end()) {
    throw ValueError("Capture domain '" + std::string(to_string(domain)) + "' is not registered.");
  }
  return found->second.registration;
}

}  // namespace

std::string_view to_string(CaptureDomain domain) {
  switch (domain) {
    case CaptureDomain::LM_TRACE_CONTENT: return "lm_trace_content";
  }
  return "";
}

CaptureDomain capture_domain_from_string(std::string_view keyword) {
  if (keyword == "lm_trace_content") return CaptureDomain::LM_TRACE_CONTENT;
  throw ValueError("Unknown capture domain '" + std::string(keyword) + "'.");
}

// An absent key keeps the current value; a negative or non-integer value is refused, so 0 and up
// is the accepted range.
void ContentCaptureConfig::read_base_fields(const Json& json) {
  auto found = json.find("max_attribute_bytes");
  if (found == json.end()) return;
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0) {
    throw ValueError("`max_attribute_bytes` must be a whole number of at least 0.");
  }
  max_attribute_bytes = found->get<std::int64_t>();
}

namespace capture_detail {

void register_domain(CaptureDomain domain, DomainRegistration registration) {
  std::lock_guard lock(capture_registry_mutex);
  auto default_config = registration.default_config;
  // Registering a domain again replaces its registration and resets its process-wide configuration
  // to the new default.
  capture_registry()[domain] = Domain{std::move(registration), std::move(default_config)};
}

void set_process_wide(CaptureDomain domain, ConfigPtr config) {
  registration_of(domain);  // refuses unregistered domains
  std::lock_guard lock(capture_registry_mutex);
  capture_registry()[domain].process_wide = std::move(config);
}

ConfigPtr in_effect(CaptureDomain domain) {
  // Searched from the top so the innermost scope wins: with an outer scope giving c1 and a nested
  // one giving c2 for the same domain, the result is c2 until the nested scope ends, then c1.
  for (auto frame = open_frames.rbegin(); frame != open_frames.rend(); ++frame) {
    if (frame->domain == domain) return frame->config;
  }
  std::lock_guard lock(capture_registry_mutex);
  auto found = capture_registry().find(domain);
  if (found == capture_registry().end()) {
    throw ValueError("Capture domain '" + std::string(to_string(domain)) + "' is not registered.");
  }
  return found->second.process_wide;
}

CaptureScope open_scope(std::vector<std::pair<CaptureDomain, ConfigPtr>> configs) {
  // Check everything before pushing anything, so a refused scope leaves no frame behind.
  for (const auto& [domain, config] : configs) registration_of(domain);
  for (auto& [domain, config] : configs) open_frames.push_back({domain, std::move(config)});
  return CaptureScope(configs.size());
}

}  // namespace capture_detail

CaptureScope::~CaptureScope() {
  // Pops as many frames as its open_scope pushed, so scopes must end in reverse order of opening
  // on their thread; the empty check stops it at the bottom of the stack.
  for (std::size_t i = 0; i < frame_count_ && !open_frames.empty(); ++i) open_frames.pop_back();
}

CaptureScope capture_content(const Json& configs) {
  std::vector<std::pair<CaptureDomain, capture_detail::ConfigPtr>> parsed;
  if (!configs.is_null()) {
    if (!configs.is_object()) throw ValueError("A capture configuration map must be a JSON object.");
    for (const auto& [keyword, value] : configs.items()) {
      CaptureDomain domain = capture_domain_from_string(keyword);
      // A null value skips the domain after its name was checked, leaving the enclosing
      // configuration in effect for it.
      if (value.is_null()) continue;
      if (!value.is_object()) {
        throw ValueError("The configuration of capture domain '" + keyword + "' must be a JSON object.");
      }
      parsed.emplace_back(domain, registration_of(domain).from_json(value));
    }
  }
  return capture_detail::open_scope(std::move(parsed));
}

}  // namespace vorn_core
