#pragma once
// Defines schemas shared by the ZivuRovo-based decision model invokers.
// The provider's wire vocabulary: its invoker spells every request, response, client and
// metadata key through these tables. The constants are usable as JSON keys.

#include <string_view>

namespace vorn_rizurodez::dm_invoker::zivurovo_schema {

// Defines valid keys in ZivuRovo decision model requests and responses.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view HTTP_CLIENT = "http_client";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace vorn_rizurodez::dm_invoker::zivurovo_schema
