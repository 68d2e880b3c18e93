/*
 * Keeps every string literal the xAI invoker reads or writes in one place, so request building,
 * reply parsing and the file operations spell each name the same way. `Key` holds field names.
 * `InputType` and `SearchType` hold field values. Comparing against these constants, rather than
 * retyped literals, is what keeps a renamed provider field down to a one-line change.
 */
#pragma once
// The wire vocabulary of the xAI invoker: request, response and client-parameter keys
// (`Key`), the input type values it sends (`InputType`) and the two search variants of the
// search native tool (`SearchType`). Plain structs of `std::string_view` constants: they
// work as `Json` keys, compare with text and `Json` strings, and cannot be instantiated.

#include <string_view>

namespace vorn_rizurodez::lm_invoker::xai_schema {

// Holds names from several layers: request fields such as `tools`, `include` and
// `reasoning_effort`; the client parameters `timeout` and `channel_options`, which the invoker
// writes into its client parameter map; and reply and file-record fields. The deleted constructor
// means the struct only scopes constants.
struct Key {
  Key() = delete;
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view CHANNEL_OPTIONS = "channel_options";
  static constexpr std::string_view CACHED_PROMPT_TEXT_TOKENS = "cached_prompt_text_tokens";
  static constexpr std::string_view CITATIONS = "citations";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view COMPLETION_TOKENS = "completion_tokens";
  static constexpr std::string_view CREATED_AT = "created_at";
  static constexpr std::string_view DELETED = "deleted";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_FORMAT = "image_format";
  static constexpr std::string_view INCLUDE = "include";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view PROMPT_TOKENS = "prompt_tokens";
  static constexpr std::string_view REASONING_CONTENT = "reasoning_content";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view SEARCH_PARAMETERS = "search_parameters";
  static constexpr std::string_view SEARCH_TYPE = "search_type";
  static constexpr std::string_view SIZE = "size";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOL_CALLS = "tool_calls";
  static constexpr std::string_view TOOL_OUTPUTS = "tool_outputs";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view URL_CITATION = "url_citation";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view STDOUT = "stdout";
  static constexpr std::string_view STDERR = "stderr";
};

// `INPUT_FILE` is the type of a message part that names an uploaded file by `file_id`.
// `CODE_EXECUTION_CALL_OUTPUT` is the one entry sent under `include` when a code interpreter tool
// is set.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view CODE_EXECUTION_CALL_OUTPUT = "code_execution_call_output";
  static constexpr std::string_view INPUT_FILE = "input_file";
};

// Web search is the default type of the search tool. `X_SEARCH` is chosen only when the tool's
// `search_type` argument equals it exactly, so any other value falls back to web search.
struct SearchType {
  SearchType() = delete;
  static constexpr std::string_view WEB_SEARCH = "web_search";
  static constexpr std::string_view X_SEARCH = "x_search";
};

}  // namespace vorn_rizurodez::lm_invoker::xai_schema
