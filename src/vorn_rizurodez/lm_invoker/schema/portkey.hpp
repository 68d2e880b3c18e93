#pragma once
// The Portkey invoker's vocabulary: request and stream keys, the thinking type and the
// names of the gateway's authentication methods.

#include <string_view>

namespace vorn_rizurodez::lm_invoker::portkey_schema {

// Valid keys in Portkey.
struct Key {
  Key() = delete;
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view BUDGET_TOKENS = "budget_tokens";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONTENT_BLOCKS = "content_blocks";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
};

// Valid input types in Portkey.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view ENABLED = "enabled";
};

// Authentication configuration keys.
struct AuthConfig {
  AuthConfig() = delete;
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view PROVIDER_AUTH = "provider_auth";
  static constexpr std::string_view PROVIDER_CUSTOM_HOST = "provider_custom_host";
};

}  // namespace vorn_rizurodez::lm_invoker::portkey_schema
