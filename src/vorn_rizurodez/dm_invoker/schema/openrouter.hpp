#pragma once
// Defines schemas for the OpenRouterDMInvoker.
// The provider's wire vocabulary: its invoker spells every request, response, client and
// metadata key through these tables. The constants are usable as JSON keys.

#include <string_view>

namespace vorn_rizurodez::dm_invoker::openrouter_schema {

// Defines valid content types in OpenRouter decision model state inputs.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view IMAGE_URL = "image_url";
};

// Defines valid keys in OpenRouter decision model requests and responses.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
};

}  // namespace vorn_rizurodez::dm_invoker::openrouter_schema
