#pragma once
// The wire vocabulary of the Bedrock Converse interface: every key and type string the
// Bedrock invoker writes into a Converse request or reads from a Converse reply or stream
// event. Plain structs of `std::string_view` constants, usable as `Json` keys
// (`request[Key::TOOL_CONFIG]`); a value may appear in several holders (`Key::TEXT`,
// `InputType::TEXT` and `OutputType::TEXT` are all "text"): the holder names the role.
//
// Namespace: `vorn_rizurodez::lm_invoker::bedrock_schema` (see schema/openai.hpp for why
// provider tables do not live in a namespace `schema`).

#include <string_view>

namespace vorn_rizurodez::lm_invoker::bedrock_schema {

// Defines valid keys in Bedrock.
struct Key {
  Key() = delete;
  static constexpr std::string_view BYTES = "bytes";
  static constexpr std::string_view CACHE_READ_INPUT_TOKENS = "cacheReadInputTokens";
  static constexpr std::string_view CACHE_WRITE_INPUT_TOKENS = "cacheWriteInputTokens";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view HTTP_STATUS_CODE = "HTTPStatusCode";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INPUT_SCHEMA = "inputSchema";
  static constexpr std::string_view INPUT_TOKENS = "inputTokens";
  static constexpr std::string_view JSON = "json";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view OUTPUT_TOKENS = "outputTokens";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view RESPONSE_METADATA = "ResponseMetadata";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view START = "start";
  static constexpr std::string_view STOP_REASON = "stopReason";
  static constexpr std::string_view STREAM = "stream";
  static constexpr std::string_view SYSTEM = "system";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL = "tool";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "toolChoice";
  static constexpr std::string_view TOOL_CONFIG = "toolConfig";
  static constexpr std::string_view TOOL_SPEC = "toolSpec";
  static constexpr std::string_view TOOL_USE_ID = "toolUseId";
  static constexpr std::string_view USAGE = "usage";
};

// Defines valid input types in Bedrock.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_RESULT = "toolResult";
  static constexpr std::string_view TOOL_USE = "toolUse";
};

// Defines valid output types in Bedrock.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view CONTENT_BLOCK_START = "contentBlockStart";
  static constexpr std::string_view CONTENT_BLOCK_DELTA = "contentBlockDelta";
  static constexpr std::string_view CONTENT_BLOCK_STOP = "contentBlockStop";
  static constexpr std::string_view MESSAGE_STOP = "messageStop";
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_USE = "toolUse";
};

}  // namespace vorn_rizurodez::lm_invoker::bedrock_schema
