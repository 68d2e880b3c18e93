#pragma once
// The wire vocabulary of the Anthropic Messages interface: request, content-block, tool and
// answer keys with the client's keyword names (`Key`), the type values and beta names the
// package sends (`InputType`), and the block, event, delta and batch values it receives
// and compares (`OutputType`).
//
//   body[Key::MAX_TOKENS] = 2048;
//   if (event[Key::TYPE] == OutputType::CONTENT_BLOCK_STOP) ...
//
// Plain structs of `std::string_view` constants, like the OpenAI tables: they work as `Json`
// keys, compare with text and `Json` strings, and cannot be instantiated. Equal values in
// two tables ("text", "thinking", ...) compare equal.

#include <string_view>

namespace vorn_rizurodez::lm_invoker::anthropic_schema {

struct Key {
  Key() = delete;
  // client construction keywords
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  // top-level request fields
  static constexpr std::string_view MAX_TOKENS = "max_tokens";
  static constexpr std::string_view SYSTEM = "system";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "tool_choice";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view BETAS = "betas";
  static constexpr std::string_view CONTAINER = "container";
  static constexpr std::string_view CACHE_CONTROL = "cache_control";
  static constexpr std::string_view OUTPUT_CONFIG = "output_config";
  static constexpr std::string_view EFFORT = "effort";
  // thinking configuration
  static constexpr std::string_view BUDGET_TOKENS = "budget_tokens";
  static constexpr std::string_view DISPLAY = "display";
  // common
  static constexpr std::string_view TYPE = "type";
  // messages and content blocks sent
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view MEDIA_TYPE = "media_type";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view TOOL_USE_ID = "tool_use_id";
  static constexpr std::string_view SIGNATURE = "signature";
  // tool definitions
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view INPUT_SCHEMA = "input_schema";
  static constexpr std::string_view ALLOWED_CALLERS = "allowed_callers";
  // container skills
  static constexpr std::string_view SKILLS = "skills";
  static constexpr std::string_view SKILL_ID = "skill_id";
  static constexpr std::string_view VERSION = "version";
  // answer fields read
  static constexpr std::string_view STOP_REASON = "stop_reason";
  static constexpr std::string_view CITED_TEXT = "cited_text";
  static constexpr std::string_view OUTPUT_TEXT = "output_text";
  static constexpr std::string_view ENCRYPTED = "encrypted";
  // batch operations
  static constexpr std::string_view REQUESTS = "requests";
  static constexpr std::string_view EXTRA_HEADERS = "extra_headers";
  static constexpr std::string_view EXTRA_QUERY = "extra_query";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view STATUS = "status";
  // file and skill operations
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view SKILL_TYPE = "skill_type";
  // defined for the operation namespaces, read by none yet
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PROVIDER = "provider";
};

struct InputType {
  InputType() = delete;
  // content block types sent
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view REDACTED_THINKING = "redacted_thinking";
  static constexpr std::string_view TOOL_USE = "tool_use";
  static constexpr std::string_view TOOL_RESULT = "tool_result";
  // attachment source types
  static constexpr std::string_view BASE64 = "base64";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view FILE = "file";
  // thinking types and display
  static constexpr std::string_view ADAPTIVE = "adaptive";
  static constexpr std::string_view ENABLED = "enabled";
  static constexpr std::string_view SUMMARIZED = "summarized";
  // cache-control and tool-choice types
  static constexpr std::string_view EPHEMERAL = "ephemeral";
  static constexpr std::string_view TOOL = "tool";
  // beta feature names: the dates are part of the value
  static constexpr std::string_view FILES_API_BETA_HEADER = "files-api-2025-04-14";
  static constexpr std::string_view SKILLS_BETA_HEADER = "skills-2025-10-02";
  static constexpr std::string_view CODE_EXECUTION_BETA_HEADER = "code-execution-2025-08-25";
  // native tool names and dated tool types
  static constexpr std::string_view CODE_EXECUTION = "code_execution";
  static constexpr std::string_view CODE_EXECUTION_TOOL_TYPE = "code_execution_20250825";
  static constexpr std::string_view WEB_SEARCH = "web_search";
  static constexpr std::string_view WEB_SEARCH_TOOL_TYPE = "web_search_20260209";
};

struct OutputType {
  OutputType() = delete;
  // stream event types
  static constexpr std::string_view CONTENT_BLOCK_START = "content_block_start";
  static constexpr std::string_view CONTENT_BLOCK_DELTA = "content_block_delta";
  static constexpr std::string_view CONTENT_BLOCK_STOP = "content_block_stop";
  static constexpr std::string_view MESSAGE_STOP = "message_stop";
  // delta types
  static constexpr std::string_view TEXT_DELTA = "text_delta";
  static constexpr std::string_view THINKING_DELTA = "thinking_delta";
  static constexpr std::string_view INPUT_JSON_DELTA = "input_json_delta";
  // content block types received
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view REDACTED_THINKING = "redacted_thinking";
  static constexpr std::string_view TOOL_USE = "tool_use";
  static constexpr std::string_view SERVER_TOOL_USE = "server_tool_use";
  static constexpr std::string_view BASH_CODE_EXECUTION_TOOL_RESULT = "bash_code_execution_tool_result";
  // batch processing states (a single l in "canceling") and result types
  static constexpr std::string_view IN_PROGRESS = "in_progress";
  static constexpr std::string_view CANCELING = "canceling";
  static constexpr std::string_view ENDED = "ended";
  static constexpr std::string_view SUCCEEDED = "succeeded";
  static constexpr std::string_view ERRORED = "errored";
};

}  // namespace vorn_rizurodez::lm_invoker::anthropic_schema
