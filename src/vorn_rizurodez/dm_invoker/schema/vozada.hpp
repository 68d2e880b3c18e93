#pragma once
// Defines schemas for the VozAdaDMInvoker.
// The provider's wire vocabulary: its invoker spells every request, response, client and
// metadata key through these tables. The constants are usable as JSON keys.

#include <string_view>

namespace vorn_rizurodez::dm_invoker::vozada_schema {

// Defines valid keys in VozAda backend configuration and metadata.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view LEVEL = "level";
  static constexpr std::string_view MODEL = "model";
  // The backend's own request time limit, in seconds.
  static constexpr std::string_view TIMEOUT = "timeout";
};

}  // namespace vorn_rizurodez::dm_invoker::vozada_schema
