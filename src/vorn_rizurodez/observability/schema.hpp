/*
 * Holds the string constants used as JSON keys and type values in trace content parts. Each group
 * is a struct of static constexpr string_views that cannot be instantiated, so a name is written
 * as Key::TYPE without an object. SPECIFIC_MODALITY_PREFIXES reuses three OutputType values as
 * MIME-type prefixes, which ties those type strings to how attachments are classified.
 */
#pragma once
// The vocabulary of trace content: keys of parts, envelopes and tool definitions, and the
// type strings they carry. Content attributes are built from these names only.
//
//   Json part{{Key::TYPE, OutputType::TEXT}, {Key::CONTENT, "hello"}};   // {"type":"text","content":"hello"}

#include <array>
#include <string_view>

namespace vorn_rizurodez::observability {

struct Key {
  // The deleted constructor leaves the struct as a namespace for constants only; every group below
  // follows the same pattern.
  Key() = delete;
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view ID = "id";
  // The key under which the is_byok flag from set_response_metadata is written.
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view MODALITY = "modality";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PARTS = "parts";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view REASON = "reason";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view STOP_REASON = "stop_reason";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URI = "uri";
};

struct InputType {
  InputType() = delete;
  // Matches the "type":"function" form that function tool definitions carry.
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view TOOL = "tool";
};

struct OutputType {
  OutputType() = delete;
  // Unlike its neighbours, this value is a bracketed placeholder rather than a part type name.
  static constexpr std::string_view ATTACHMENT_PLACEHOLDER = "<attachment>";
  // AUDIO, IMAGE and VIDEO also act as MIME-type prefixes in SPECIFIC_MODALITY_PREFIXES, so
  // changing their text changes which attachments count as a document.
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view BLOB = "blob";
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view CODE_EXEC_RESULT = "code_exec_result";
  static constexpr std::string_view DOCUMENT = "document";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view INVALID = "invalid";
  static constexpr std::string_view MCP_CALL = "mcp_call";
  static constexpr std::string_view REASONING = "reasoning";
  // Together with TOOL_CALL, this is a fallback value of resolve_finish_reason when the provider
  // gives no finish reason of its own.
  static constexpr std::string_view STOP = "stop";
  static constexpr std::string_view STRUCTURED = "structured";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_CALL = "tool_call";
  static constexpr std::string_view TOOL_CALL_RESPONSE = "tool_call_response";
  // Holds the same text as Key::URI but is kept as a separate constant because it is used as a
  // type value, not a key.
  static constexpr std::string_view URI = "uri";
  static constexpr std::string_view VIDEO = "video";
};

// MIME-type prefixes that name a modality of their own; every other prefix is a document.
inline constexpr std::array<std::string_view, 3> SPECIFIC_MODALITY_PREFIXES = {OutputType::IMAGE, OutputType::AUDIO,
                                                                              OutputType::VIDEO};

}  // namespace vorn_rizurodez::observability
