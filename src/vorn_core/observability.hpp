#pragma once
// Opt-in capture of content (prompts, outputs) into traces, one configuration per capture
// domain: a process-wide configuration, and synchronous scopes that override it.
//
//   struct MyCapture : vorn_core::ContentCaptureConfig {
//     bool prompts = false;
//     static MyCapture from_json(const vorn_core::Json&);
//   };
//   auto [configure, get] = vorn_core::build_content_capture_accessors(
//       MyCapture{}, vorn_core::CaptureDomain::LM_TRACE_CONTENT);
//   configure(MyCapture{.prompts = true});          // process-wide
//   {
//     auto scope = vorn_core::capture_content(trace_config);   // {"lm_trace_content": {...}}
//     MyCapture in_effect = get();                  // read once, then pass it on
//   }
//   {
//     auto scope = get.override(MyCapture{});       // same, for one domain
//   }
//
// Scopes live on the opening thread and must close on it, in reverse order of opening.
// Read the configuration once when an invocation starts and pass the value explicitly:
// never hold a scope across a co_await, since another coroutine resumed on the same
// thread would see it.

#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/exceptions.hpp"

namespace vorn_core {

// Byte limit of one captured attribute unless a configuration says otherwise.
inline constexpr std::int64_t DEFAULT_MAX_ATTRIBUTE_BYTES = 65536;

enum class CaptureDomain { LM_TRACE_CONTENT };

// The keyword of a domain in capture maps ("lm_trace_content").
std::string_view to_string(CaptureDomain domain);
// Throws vorn_core::ValueError for an unknown keyword.
CaptureDomain capture_domain_from_string(std::string_view keyword);

// Base of every domain's configuration, a plain aggregate. A domain's class adds its own
// switches and `static Config from_json(const Json&)`, which rejects unknown keys and
// mistyped values with vorn_core::ValueError.
struct ContentCaptureConfig {
  std::int64_t max_attribute_bytes = DEFAULT_MAX_ATTRIBUTE_BYTES;

  // Reads "max_attribute_bytes" when `json` has it. Throws vorn_core::ValueError when it is
  // not a whole number of at least 0.
  void read_base_fields(const Json& json);
};

class CaptureScope;

namespace capture_detail {

// Configurations are stored type-erased; each domain keeps one configuration class, and
// the accessors of that class are the only ones that read it back.
using ConfigPtr = std::shared_ptr<const void>;

struct DomainRegistration {
  ConfigPtr default_config;
  std::function<ConfigPtr(const Json&)> from_json;
};

void register_domain(CaptureDomain domain, DomainRegistration registration);
void set_process_wide(CaptureDomain domain, ConfigPtr config);
ConfigPtr in_effect(CaptureDomain domain);
CaptureScope open_scope(std::vector<std::pair<CaptureDomain, ConfigPtr>> configs);

}  // namespace capture_detail

// A synchronous scope in which some domains have their own configuration. Not copyable
// or movable: it is pinned to the frame and thread that opened it.
class [[nodiscard]] CaptureScope {
 public:
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  ~CaptureScope();

 private:
  friend CaptureScope capture_detail::open_scope(std::vector<std::pair<CaptureDomain, capture_detail::ConfigPtr>>);
  explicit CaptureScope(std::size_t frame_count) : frame_count_(frame_count) {}
  std::size_t frame_count_;
};

// Opens a scope from a capture map: each key names a domain ("lm_trace_content") and holds
// that domain's configuration as a JSON object; a null value leaves the domain as it is.
// An empty map or null opens an empty scope. Throws vorn_core::ValueError for an unknown
// or unregistered domain and for a configuration its domain refuses.
CaptureScope capture_content(const Json& configs);

template <typename Config>
struct CaptureConfigureAccessor {
  CaptureDomain domain;
  // Replaces the process-wide configuration of the domain.
  void operator()(const Config& config) const {
    capture_detail::set_process_wide(domain, std::make_shared<const Config>(config));
  }
};

template <typename Config>
struct CaptureGetAccessor {
  CaptureDomain domain;
  // The configuration in effect: the innermost open scope's, else the process-wide one.
  Config operator()() const {
    return *static_cast<const Config*>(capture_detail::in_effect(domain).get());
  }
  // A scope in which `config` is in effect for this domain.
  CaptureScope override(const Config& config) const {
    return capture_detail::open_scope({{domain, std::make_shared<const Config>(config)}});
  }
};

template <typename Config>
struct ContentCaptureAccessors {
  CaptureConfigureAccessor<Config> configure;
  CaptureGetAccessor<Config> get;
};

// Registers `name` with `default_config` as its process-wide configuration and returns its
// configure and get accessors. `Config` derives from ContentCaptureConfig and offers
// `static Config from_json(const Json&)`.
template <typename Config>
ContentCaptureAccessors<Config> build_content_capture_accessors(const Config& default_config, CaptureDomain name) {
  static_assert(std::is_base_of_v<ContentCaptureConfig, Config>);
  capture_detail::DomainRegistration registration{
      std::make_shared<const Config>(default_config),
      [](const Json& json) -> capture_detail::ConfigPtr { return std::make_shared<const Config>(Config::from_json(json)); }};
  capture_detail::register_domain(name, std::move(registration));
  return {{name}, {name}};
}

}  // namespace vorn_core
