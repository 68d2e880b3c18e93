#pragma once
// The vocabulary of the LangChain invoker: the keys it reads and writes on LangChain
// messages, content blocks, tool calls, usage metadata and model settings (`Key`), and the
// content-block types it builds (`InputType`). Plain structs of `std::string_view` constants.

#include <string_view>

namespace vorn_rizurodez::lm_invoker::langchain_schema {

struct Key {
  Key() = delete;
  static constexpr std::string_view ARGS = "args";
  static constexpr std::string_view ERROR_CODE = "error_code";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKEN_DETAILS = "input_token_details";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view OUTPUT_TOKEN_DETAILS = "output_token_details";
  static constexpr std::string_view CACHE_CREATION = "cache_creation";
  static constexpr std::string_view CACHE_READ = "cache_read";
  static constexpr std::string_view PARSED = "parsed";
  static constexpr std::string_view RAW = "raw";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
};

struct InputType {
  InputType() = delete;
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_CALL = "tool_call";
};

}  // namespace vorn_rizurodez::lm_invoker::langchain_schema
