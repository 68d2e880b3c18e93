/*
 * Collects the string constants of the Chat Completions family and two related providers in three
 * namespaces: openai_chat_completions_schema, deepseek_schema and openrouter_schema. Each
 * namespace has its own Key and InputType, and the first adds an OutputType, so a name such as
 * Key::API_KEY has to be qualified by namespace whenever more than one namespace is in scope.
 * Every holder deletes its default constructor and has only static constexpr std::string_view
 * members. Two constants with the same text, such as Key::IMAGE_URL and InputType::IMAGE_URL,
 * compare equal wherever they come from; the holder only records the role.
 */
#pragma once
// The wire vocabulary of the Chat Completions invoker family: request, reply and stream
// keys, the type strings of content parts and tools, and the usage-status word. Code of
// the family spells these through the tables (`Key::TOOL_CALLS`), never inline.
// The DeepSeek and OpenRouter tables follow in their own namespaces.

#include <string_view>

namespace vorn_rizurodez::lm_invoker::openai_chat_completions_schema {

// Mixes client construction keywords (API_KEY, BASE_URL, MAX_RETRIES, TIMEOUT), request and reply
// fields, and JSON Schema keywords in one table.
struct Key {
  Key() = delete;
  // Camel-case JSON Schema keyword, like ONE_OF; a snake_case spelling would not match.
  static constexpr std::string_view ANY_OF = "anyOf";
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CACHED_TOKENS = "cached_tokens";
  static constexpr std::string_view CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr std::string_view CLIENT_KWARGS = "client_kwargs";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view DATA = "data";
  // The dollar sign is part of the key, as JSON Schema spells it.
  static constexpr std::string_view DEFS = "$defs";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view FILE_DATA = "file_data";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INCLUDE_USAGE = "include_usage";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view ONE_OF = "oneOf";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view PROPERTIES = "properties";
  static constexpr std::string_view RAW_RESPONSE = "raw_response";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SCHEMA = "schema";
  static constexpr std::string_view STREAM_OPTIONS = "stream_options";
  static constexpr std::string_view STRICT = "strict";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TITLE = "title";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CALLS = "tool_calls";
  static constexpr std::string_view TOOL_CALL_ID = "tool_call_id";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
  // Distinct from REASONING_CONTENT "reasoning_content"; the two are separate keys and neither
  // matches the other.
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view REASONING_CONTENT = "reasoning_content";
  static constexpr std::string_view VIDEO_URL = "video_url";
  // Reply fields the family reads that the table above does not name.
  static constexpr std::string_view CHOICES = "choices";
  // In a Chat Completions stream each choice carries "delta" where a full reply carries "message"
  // (MESSAGE above).
  static constexpr std::string_view DELTA = "delta";
  // "index" ties a streamed fragment to the entry it extends.
  static constexpr std::string_view INDEX = "index";
  // Usage counts use prompt/completion names here, not the input/output names of other providers'
  // tables.
  static constexpr std::string_view PROMPT_TOKENS = "prompt_tokens";
  static constexpr std::string_view COMPLETION_TOKENS = "completion_tokens";
  static constexpr std::string_view PROMPT_TOKENS_DETAILS = "prompt_tokens_details";
  static constexpr std::string_view COMPLETION_TOKENS_DETAILS = "completion_tokens_details";
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  // Request parameters the invoker sets itself.
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view MESSAGES = "messages";
  // Set by the invoker itself, with MODEL and MESSAGES, rather than taken from caller parameters.
  static constexpr std::string_view STREAM = "stream";
};

// Type words placed as values of a "type" field; several share text with Key entries (IMAGE_URL,
// INPUT_AUDIO, FILE) and compare equal to them.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  // A JSON Schema type name, like OBJECT and ARRAY below, but grouped apart from them.
  static constexpr std::string_view STRING = "string";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL = "tool";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view VIDEO_URL = "video_url";
  // JSON-schema type names whose values travel as JSON values, not text.
  static constexpr std::string_view OBJECT = "object";
  // With OBJECT, the schema types whose values are handled as JSON values rather than text.
  static constexpr std::string_view ARRAY = "array";
};

// Holds a single value.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view INVALID = "invalid";
};

}  // namespace vorn_rizurodez::lm_invoker::openai_chat_completions_schema

namespace vorn_rizurodez::lm_invoker::deepseek_schema {

// DeepSeek's own key table; it repeats some entries of the family table under the same text.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  // DeepSeek's cached-input count, under a different name than the family's CACHED_TOKENS
  // "cached_tokens".
  static constexpr std::string_view PROMPT_CACHE_HIT_TOKENS = "prompt_cache_hit_tokens";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  // Paired with the InputType values ENABLED and DISABLED.
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "tool_choice";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
};

struct InputType {
  InputType() = delete;
  static constexpr std::string_view DISABLED = "disabled";
  static constexpr std::string_view ENABLED = "enabled";
  static constexpr std::string_view FUNCTION = "function";
};

}  // namespace vorn_rizurodez::lm_invoker::deepseek_schema

namespace vorn_rizurodez::lm_invoker::openrouter_schema {

// OpenRouter's own key table; PROVIDER and ORDER sit alongside EXTRA_BODY here.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ANNOTATIONS = "annotations";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view ORDER = "order";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
};

struct InputType {
  InputType() = delete;
  // The "openrouter:" part belongs to the value; a comparison with "web_search" alone does not
  // match.
  static constexpr std::string_view WEB_SEARCH = "openrouter:web_search";
};

}  // namespace vorn_rizurodez::lm_invoker::openrouter_schema
