#pragma once
// Defines the schemas for the OpenAIEMInvoker: the names of the OpenAI client's arguments.

#include <string_view>

namespace vorn_rizurodez::em_invoker::openai_schema {

// Defines valid keys in OpenAI.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view TIMEOUT = "timeout";
};

}  // namespace vorn_rizurodez::em_invoker::openai_schema
