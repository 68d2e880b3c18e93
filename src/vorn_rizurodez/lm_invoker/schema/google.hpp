/*
 * Holds the string constants the Google invoker writes and compares, sorted by role: snake_case
 * parameter and configuration names in Key, request type words in InputType, upper-case states in
 * JobState and FileState, and camelCase names of the interface's JSON in Wire. Every holder
 * deletes its default constructor and has only static constexpr std::string_view members, so none
 * is instantiated and each constant views a string literal that lives for the whole program. One
 * idea often has two spellings in two holders, such as Key::FINISH_REASON "finish_reason" and
 * Wire::FINISH_REASON "finishReason", so the holder chosen decides which form a lookup uses.
 */
#pragma once
// The vocabulary of the Google invoker: configuration and client-parameter keys, request
// type strings and batch job states (as the Google client library names them), and the
// wire names of the Gen AI and Vertex AI replies the invoker reads.
//
// Namespace: `vorn_rizurodez::lm_invoker::google_schema` (see schema/openai.hpp for why not
// `schema`).

#include <string_view>

namespace vorn_rizurodez::lm_invoker::google_schema {

// Field and parameter names of requests, configurations and the package's own records.
struct Key {
  // The deleted constructor makes Key a pure name holder: `Key k;` does not compile, while
  // `Key::NAME` works. The other holders in this namespace follow the same rule.
  Key() = delete;
  // Camel-case among snake_case neighbours because it is a JSON Schema keyword, not a client
  // parameter.
  static constexpr std::string_view ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr std::string_view AUTOMATIC_FUNCTION_CALLING = "automatic_function_calling";
  // Snake_case form; the matching reply name is Wire::CODE_EXECUTION "codeExecution", and looking
  // up a reply with this constant finds nothing.
  static constexpr std::string_view CODE_EXECUTION = "code_execution";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DATA_STORES = "data_stores";
  // The leading dollar sign is part of the key, as JSON Schema spells it; "defs" without it would
  // not match.
  static constexpr std::string_view DEFS = "$defs";
  static constexpr std::string_view DISABLE = "disable";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view FILE_SEARCH = "file_search";
  static constexpr std::string_view FINISH_MESSAGE = "finish_message";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_DECLARATIONS = "function_declarations";
  static constexpr std::string_view HTTP_OPTIONS = "http_options";
  // Pairs with Wire::GOOGLE_SEARCH "googleSearch" in the same way as CODE_EXECUTION.
  static constexpr std::string_view GOOGLE_SEARCH = "google_search";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view STATUS = "status";
  static constexpr std::string_view SYSTEM_INSTRUCTION = "system_instruction";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING_CONFIG = "thinking_config";
  static constexpr std::string_view THINKING_LEVEL = "thinking_level";
  static constexpr std::string_view INCLUDE_THOUGHTS = "include_thoughts";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view RESPONSE_SCHEMA = "response_schema";
  static constexpr std::string_view RESPONSE_MIME_TYPE = "response_mime_type";
  static constexpr std::string_view URI = "uri";
  static constexpr std::string_view VERTEXAI = "vertexai";
  static constexpr std::string_view CUSTOM_REQUEST_IDS = "custom_request_ids";
};

// Request-side type strings.
struct InputType {
  InputType() = delete;
  // The one value in InputType that is a MIME type rather than a single word; it compares as the
  // whole text, slash included.
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  // With USER, one of the two role words this table names.
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view USER = "user";
};

// Batch job states, without the provider's prefix.
struct JobState {
  // Values carry no provider prefix, so a raw state that still has its prefix compares unequal to
  // every entry here.
  JobState() = delete;
  // Spelled with two l's, so it never equals anthropic_schema::OutputType::CANCELING "canceling".
  static constexpr std::string_view CANCELLED = "CANCELLED";
  static constexpr std::string_view EXPIRED = "EXPIRED";
  // Same text as FileState::FAILED; the two views compare equal, so only the holder tells a job
  // state from a file state.
  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view PENDING = "PENDING";
  static constexpr std::string_view RUNNING = "RUNNING";
  static constexpr std::string_view SUCCEEDED = "SUCCEEDED";
};

// Names of the interface's JSON (requests and replies) that the invoker writes and reads.
struct Wire {
  // Unlike Key, these are the camelCase names as they appear in the JSON itself; use these when
  // reading a reply.
  Wire() = delete;
  static constexpr std::string_view ARGS = "args";
  static constexpr std::string_view BLOCK_REASON = "blockReason";
  static constexpr std::string_view BLOCK_REASON_MESSAGE = "blockReasonMessage";
  static constexpr std::string_view CACHED_CONTENT_TOKEN_COUNT = "cachedContentTokenCount";
  static constexpr std::string_view CANDIDATES = "candidates";
  static constexpr std::string_view CANDIDATES_TOKEN_COUNT = "candidatesTokenCount";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view CODE_EXECUTION = "codeExecution";
  static constexpr std::string_view CODE_EXECUTION_RESULT = "codeExecutionResult";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view EXECUTABLE_CODE = "executableCode";
  static constexpr std::string_view FILE_DATA = "fileData";
  static constexpr std::string_view FILE_SEARCH = "fileSearch";
  static constexpr std::string_view FILE_SEARCH_STORE_NAMES = "fileSearchStoreNames";
  static constexpr std::string_view FILE_URI = "fileUri";
  static constexpr std::string_view FINISH_MESSAGE = "finishMessage";
  static constexpr std::string_view FINISH_REASON = "finishReason";
  static constexpr std::string_view FUNCTION_CALL = "functionCall";
  static constexpr std::string_view FUNCTION_DECLARATIONS = "functionDeclarations";
  static constexpr std::string_view FUNCTION_RESPONSE = "functionResponse";
  static constexpr std::string_view GOOGLE_SEARCH = "googleSearch";
  static constexpr std::string_view GROUNDING_CHUNKS = "groundingChunks";
  static constexpr std::string_view GROUNDING_METADATA = "groundingMetadata";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view INLINE_DATA = "inlineData";
  static constexpr std::string_view INPUT_TOKEN_LIMIT = "inputTokenLimit";
  static constexpr std::string_view MIME_TYPE = "mimeType";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view OUTPUT_TOKEN_LIMIT = "outputTokenLimit";
  static constexpr std::string_view PARAMETERS_JSON_SCHEMA = "parametersJsonSchema";
  static constexpr std::string_view PARTS = "parts";
  static constexpr std::string_view PROMPT_FEEDBACK = "promptFeedback";
  static constexpr std::string_view PROMPT_TOKEN_COUNT = "promptTokenCount";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view RETRIEVED_CONTEXT = "retrievedContext";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view STATE = "state";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THOUGHT = "thought";
  static constexpr std::string_view THOUGHT_SIGNATURE = "thoughtSignature";
  static constexpr std::string_view THOUGHTS_TOKEN_COUNT = "thoughtsTokenCount";
  static constexpr std::string_view TOOL_USE_PROMPT_TOKEN_COUNT = "toolUsePromptTokenCount";
  // "totalTokens" sits here beside the usage counts, though INPUT_TOKEN_LIMIT and
  // OUTPUT_TOKEN_LIMIT use the "Token" spelling of limit fields.
  static constexpr std::string_view TOTAL_TOKENS = "totalTokens";
  static constexpr std::string_view URI = "uri";
  static constexpr std::string_view USAGE_METADATA = "usageMetadata";
  static constexpr std::string_view WEB = "web";
};

// File states of the Files interface.
struct FileState {
  // Upper-case states like JobState, with a separate holder so file and job states are not mixed.
  FileState() = delete;
  static constexpr std::string_view ACTIVE = "ACTIVE";
  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view PROCESSING = "PROCESSING";
};

}  // namespace vorn_rizurodez::lm_invoker::google_schema
