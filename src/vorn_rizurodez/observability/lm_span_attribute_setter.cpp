/*
 * Writes the content of one language-model call onto its span as JSON attributes: system text,
 * tool definitions, input messages, output parts, usage counts and response metadata. Each setter
 * first checks its trace-content flags. It then formats parts into JSON and serializes each part
 * alone against the byte limit, skipping any part that fails with a warning. Finally it hands the
 * whole array to `set_content_attribute`, which logs a failure as an error instead of throwing.
 * The only state is the logger, so one setter can serve any number of spans.
 */
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/observability/schema.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::observability {
namespace {

using schema::Attachment;
using schema::MessageContent;

// This is the message of the size error from `serialize_json`. Callers log its message, so this
// text appears in skip warnings and error logs.
constexpr std::string_view kTooLarge =
    "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or raise the "
    "size limit, then retry.";

// Holds the shape {type: TEXT, content: text}, used for both the system instruction and input
// text.
Json text_part(const std::string& text) { return Json{{Key::TYPE, OutputType::TEXT}, {Key::CONTENT, text}}; }

// The class name of a message content, as warnings name it.
std::string content_class_name(const MessageContent& item) {
  // Names parts in "Skipping input part" warnings.
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "str";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          // Uploaded is tested before URL. A null attachment pointer fails both casts and is named
          // "Attachment".
          if (dynamic_cast<const schema::UploadedAttachment*>(value.get())) return "UploadedAttachment";
          if (dynamic_cast<const schema::URLAttachment*>(value.get())) return "URLAttachment";
          return "Attachment";
        } else if constexpr (std::is_same_v<T, schema::ToolCall>) {
          return "ToolCall";
        } else if constexpr (std::is_same_v<T, schema::ToolResult>) {
          return "ToolResult";
        } else {
          // Every remaining alternative of the variant lands here, so a new kind of content added
          // to it would also be named "Thinking".
          return "Thinking";
        }
      },
      item);
}

}  // namespace

// The logger is dereferenced unchecked on every warning and error path, so it must not be null.
LMSpanAttributeSetter::LMSpanAttributeSetter(std::shared_ptr<vorn_core::Logger> logger) : logger_(std::move(logger)) {}

// Serializes compactly, with no spaces and with non-ASCII text left unescaped, and compares the
// size in UTF-8 bytes. Having no limit disables the check. With a limit of 10, {"a":"xyz"} is 11
// bytes and throws, while text exactly at the limit passes.
std::string LMSpanAttributeSetter::serialize_json(const Json& content, std::optional<std::int64_t> max_attribute_bytes) {
  std::string text = pystyle::dumps(content, {.ensure_ascii = false, .item_separator = ",", .key_separator = ":"});
  if (max_attribute_bytes && static_cast<std::int64_t>(text.size()) > *max_attribute_bytes) {
    throw exceptions::RizurodezValueError(std::string(kTooLarge));
  }
  return text;
}

// An optional attribute: null or empty content writes nothing. A std::exception from serializing,
// including the size limit, is logged and the attribute is left off, so it does not leave this
// method.
void LMSpanAttributeSetter::set_content_attribute(otel::Span& span, std::string_view attribute,
                                                  const LMTraceContentConfig& config, const Json& content) const {
  if (content.is_null() || content.empty()) return;
  try {
    span.set_attribute(attribute, serialize_json(content, config.max_attribute_bytes));
  } catch (const std::exception&) {
    // The helpers take an exception_ptr, so the in-flight exception is captured here.
    auto error = std::current_exception();
    logger_->error("Failed to serialize optional LM trace content for {}.\n{}: {}", attribute,
                   vorn_core::class_name_of(error), vorn_core::message_of(error));
  }
}

// Holds the shape {type, id, name, arguments}, with arguments taken from the call's `args`.
Json LMSpanAttributeSetter::format_tool_call(const schema::ToolCall& tool_call) {
  return Json{{Key::TYPE, OutputType::TOOL_CALL},
              {Key::ID, tool_call.id},
              {Key::NAME, tool_call.name},
              {Key::ARGUMENTS, tool_call.args}};
}

// The tool's `output` goes under the response key.
Json LMSpanAttributeSetter::format_tool_result(const schema::ToolResult& tool_result) {
  return Json{{Key::TYPE, OutputType::TOOL_CALL_RESPONSE}, {Key::ID, tool_result.id}, {Key::RESPONSE, tool_result.output}};
}

// Picks a modality from the MIME type, then adds the reference by attachment kind: a file id, a
// URI, or the bytes themselves.
Json LMSpanAttributeSetter::format_attachment(const Attachment& attachment) {
  const std::string& mime_type = attachment.mime_type;
  // Keeps the text before the first '/'. With no '/', find returns npos and the whole type is
  // kept, and an empty type gives an empty prefix.
  const std::string prefix = mime_type.substr(0, mime_type.find('/'));
  std::string_view modality = OutputType::DOCUMENT;
  // Starts from DOCUMENT and switches to the prefix only when it equals an entry of
  // SPECIFIC_MODALITY_PREFIXES. For "image/png" the modality is "image" only if "image" is listed
  // there.
  for (auto specific : SPECIFIC_MODALITY_PREFIXES) {
    if (prefix == specific) modality = specific;
  }
  Json common{{Key::MODALITY, modality}};
  // An empty MIME type is left out rather than written as "".
  if (!mime_type.empty()) common[std::string(Key::MIME_TYPE)] = mime_type;

  Json part;
  // `update` copies modality and MIME type in after the type key, so type comes first in each
  // branch.
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&attachment)) {
    part = Json{{Key::TYPE, OutputType::FILE}};
    part.update(common);
    part[std::string(Key::FILE_ID)] = uploaded->id;
  } else if (dynamic_cast<const schema::URLAttachment*>(&attachment)) {
    part = Json{{Key::TYPE, OutputType::URI}};
    part.update(common);
    // A URL attachment with no URL gets an empty uri.
    part[std::string(Key::URI)] = attachment.url.value_or("");
  } else {
    part = Json{{Key::TYPE, OutputType::BLOB}};
    part.update(common);
    // Inline data is base64, which grows by 4/3 (3 bytes become 4 characters), so large blobs are
    // the parts most likely to exceed the limit and be skipped.
    part[std::string(Key::CONTENT)] = pystyle::b64encode(attachment.data);
  }
  return part;
}

// Text output is kept as is.
Json LMSpanAttributeSetter::format_code_exec_result(const schema::CodeExecResult& result) {
  Json output = Json::array();
  for (const auto& element : result.output) {
    if (const auto* text = std::get_if<std::string>(&element)) {
      output.push_back(*text);
    } else {
      // Any non-text element becomes a placeholder, so ["hi", <attachment>] is written as ["hi",
      // ATTACHMENT_PLACEHOLDER].
      output.push_back(OutputType::ATTACHMENT_PLACEHOLDER);
    }
  }
  return Json{{Key::TYPE, OutputType::CODE_EXEC_RESULT}, {Key::ID, result.id}, {Key::CODE, result.code}, {Key::OUTPUT, output}};
}

// Gives a dumped record its part type; any "type" already in the dump is overwritten.
Json LMSpanAttributeSetter::format_generic_part(std::string_view type_, Json record_dump) {
  // Thrown for a non-object dump; the output loop catches it as a std::exception and skips the
  // part with a warning.
  if (!record_dump.is_object()) throw std::invalid_argument("a generic trace part needs a record's JSON object");
  record_dump[std::string(Key::TYPE)] = type_;  // an existing "type" keeps its position
  return record_dump;
}

// Writes the system text as a one-part array, only when its flag is on and the text is non-empty.
void LMSpanAttributeSetter::set_system_instructions(otel::Span& span, const LMTraceContext& trace_context,
                                                    const std::vector<schema::Message>& messages) const {
  if (!trace_context.trace_config().system_instructions) return;
  const auto& system_instruction = trace_context.system_instruction();
  if (!system_instruction || system_instruction->empty()) return;
  for (const auto& message : messages) {
    // Still in the history: recorded there as a "system" input message instead.
    if (message.role == schema::MessageRole::SYSTEM) return;
  }
  // The size limit applies here through `set_content_attribute`, so an oversized instruction is
  // logged and dropped.
  set_content_attribute(span, SpanAttribute::SYSTEM_INSTRUCTIONS, trace_context.trace_config(),
                        Json::array({text_part(*system_instruction)}));
}

// The input schema is written as parameters, and a description is added only when the tool has
// one.
Json LMSpanAttributeSetter::format_tool_definition(const vorn_core::Tool& tool) {
  Json definition{{Key::TYPE, InputType::FUNCTION}, {Key::NAME, tool.name}, {Key::PARAMETERS, tool.input_schema}};
  if (tool.description) definition[std::string(Key::DESCRIPTION)] = *tool.description;
  return definition;
}

// The kind string fills both type and name, so two native tools of one kind produce identical
// entries.
Json LMSpanAttributeSetter::format_tool_definition(const schema::NativeTool& tool) {
  // The native tool's settings may hold endpoints and credentials: only its kind is written.
  const std::string_view type = schema::to_string(tool.type);
  return Json{{Key::TYPE, type}, {Key::NAME, type}};
}

// Function tools come first, then native tools. Each definition is checked alone against the limit
// and skipped with a warning if it fails. Definitions that each fit can still exceed the limit
// together, and then the whole attribute is logged and dropped.
void LMSpanAttributeSetter::set_tool_definitions(otel::Span& span, const LMTraceContext& trace_context,
                                                 const std::vector<vorn_core::Tool>& tools,
                                                 const std::vector<schema::NativeTool>& native_tools) const {
  const auto& config = trace_context.trace_config();
  if (!config.tool_definitions) return;
  Json definitions = Json::array();
  // A generic lambda, so overload resolution on `format_tool_definition` picks the function or
  // native form.
  auto add = [&](const auto& tool, std::string_view label) {
    try {
      Json definition = format_tool_definition(tool);
      // The text is thrown away; the call only tests that the definition serializes within the
      // limit.
      serialize_json(definition, config.max_attribute_bytes);
      definitions.push_back(std::move(definition));
    } catch (const std::exception&) {
      logger_->warning("Skipping tool definition {}: {}", pystyle::repr(label),
                       vorn_core::message_of(std::current_exception()));
    }
  };
  // A function tool without a name has no type to fall back on either.
  for (const auto& tool : tools) add(tool, tool.name.empty() ? InputType::TOOL : std::string_view(tool.name));
  for (const auto& tool : native_tools) add(tool, schema::to_string(tool.type));
  // With every definition skipped the array is empty, and no attribute is written.
  set_content_attribute(span, SpanAttribute::TOOL_DEFINITIONS, config, definitions);
}

// Flattens every message into one array. A message can add up to two entries, its tool results and
// then its other parts.
void LMSpanAttributeSetter::set_input_content(otel::Span& span, const LMTraceContext& trace_context,
                                              const std::vector<schema::Message>& messages) const {
  const auto& config = trace_context.trace_config();
  if (!config.has_input_capture_enabled()) return;
  const auto& system_instruction = trace_context.system_instruction();
  // A lone user message made from the system text is that text moved by the provider;
  // set_system_instructions records it, so it is not recorded twice.
  if (system_instruction && !system_instruction->empty() && messages.size() == 1 &&
      messages.front() == schema::Message::user(*system_instruction)) {
    return;
  }
  // No attribute is written when every part is disabled or skipped, since the array stays empty.
  Json contents = Json::array();
  for (const auto& message : messages) {
    for (auto& formatted : format_input_message(message, config)) contents.push_back(std::move(formatted));
  }
  set_content_attribute(span, SpanAttribute::INPUT_MESSAGES, config, contents);
}

// Splits one message in two. For a message holding text and a ToolResult, the result is [{role:
// tool, parts: [result]}, {role: <message role>, parts: [text]}], so tool results are moved ahead
// of the message's other parts.
Json LMSpanAttributeSetter::format_input_message(const schema::Message& message,
                                                 const LMTraceContentConfig& config) const {
  Json contents = Json::array();
  // Reads the current exception, so it is only ever called from inside a catch block.
  auto skip = [this](const MessageContent& item) {
    logger_->warning("Skipping input part {}: {}", pystyle::repr(content_class_name(item)),
                  vorn_core::message_of(std::current_exception()));
  };

  Json tool_result_parts = Json::array();
  // With this flag off, tool results are dropped entirely, since `format_input_item` never formats
  // them.
  if (config.input_tool_results) {
    for (const auto& item : message.contents) {
      const auto* tool_result = std::get_if<schema::ToolResult>(&item);
      if (!tool_result) continue;
      try {
        Json part = format_tool_result(*tool_result);
        serialize_json(part, config.max_attribute_bytes);
        tool_result_parts.push_back(std::move(part));
      } catch (const std::exception&) {
        skip(item);
      }
    }
  }
  if (!tool_result_parts.empty()) {
    contents.push_back(Json{{Key::ROLE, InputType::TOOL}, {Key::PARTS, std::move(tool_result_parts)}});
  }

  // The second pass sees tool results again but gets nullopt for them, so they are not written
  // twice.
  Json parts = Json::array();
  for (const auto& item : message.contents) {
    try {
      auto part = format_input_item(item, config);
      // Nullopt means the kind is disabled or never written; it is skipped without a warning.
      if (!part) continue;
      serialize_json(*part, config.max_attribute_bytes);
      parts.push_back(std::move(*part));
    } catch (const std::exception&) {
      skip(item);
    }
  }
  if (!parts.empty()) {
    contents.push_back(Json{{Key::ROLE, schema::to_string(message.role)}, {Key::PARTS, std::move(parts)}});
  }
  return contents;
}

// Each kind is gated by its own flag. Tool results, thinking, null attachments and disabled kinds
// all give nullopt.
std::optional<Json> LMSpanAttributeSetter::format_input_item(const MessageContent& item,
                                                             const LMTraceContentConfig& config) const {
  if (config.input_text) {
    if (const auto* text = std::get_if<std::string>(&item)) return text_part(*text);
  }
  if (config.input_tool_calls) {
    if (const auto* tool_call = std::get_if<schema::ToolCall>(&item)) return format_tool_call(*tool_call);
  }
  if (config.input_attachments) {
    // A null shared_ptr fails this test and falls through to nullopt, so it is dropped silently.
    if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&item); attachment && *attachment) {
      return format_attachment(**attachment);
    }
  }
  return std::nullopt;
}

namespace {

// Set: present and not null, false, zero or an empty text, list or map.
bool is_set(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Any other JSON type, such as binary, counts as set.
  return true;
}

// Metadata that is not an object, null included, gives nullptr, so callers can look up keys on
// outputs that carry no metadata.
const Json* metadata_value(const Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

// A metadata value as a span attribute: scalars as they are, anything else as compact JSON.
otel::AttributeValue attribute_value_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return value.get<double>();
  // Null, arrays and objects become compact JSON text, with no size limit here.
  return LMSpanAttributeSetter::serialize_json(value);
}

}  // namespace

// Writes one assistant message holding the enabled output parts and a finish reason. Each part is
// checked alone against the limit and skipped with a warning, which names the item's type, if it
// fails.
void LMSpanAttributeSetter::set_output_content(otel::Span& span, const LMTraceContext& trace_context,
                                               const schema::LMOutput& output) const {
  const auto& config = trace_context.trace_config();
  if (!config.has_output_capture_enabled()) return;
  Json parts = Json::array();
  for (const auto& item : output.outputs) {
    try {
      auto part = format_output_item(item, config);
      if (!part) continue;
      serialize_json(*part, config.max_attribute_bytes);
      parts.push_back(std::move(*part));
    } catch (const std::exception&) {
      logger_->warning("Skipping output part {}: {}", pystyle::repr(item.type),
                       vorn_core::message_of(std::current_exception()));
    }
  }
  // With no parts there is no message, so the finish reason is not written either.
  if (parts.empty()) return;
  Json message{{Key::ROLE, schema::to_string(schema::MessageRole::ASSISTANT)},
               {Key::PARTS, std::move(parts)},
               {Key::FINISH_REASON, resolve_finish_reason(output)}};
  set_content_attribute(span, SpanAttribute::OUTPUT_MESSAGES, config, Json::array({std::move(message)}));
}

// Dispatches on the item's declared type and then checks the variant. When the variant holds
// another alternative, most branches return nullopt.
std::optional<Json> LMSpanAttributeSetter::format_output_item(const schema::LMOutputItem& item,
                                                              const LMTraceContentConfig& config) const {
  using schema::LMOutputType;
  const auto& value = item.output;
  if (item.type == LMOutputType::TEXT) {
    if (!config.output_text) return std::nullopt;
    const auto* text = std::get_if<std::string>(&value);
    // A text item holding a non-string is still written, as its `schema::repr` text.
    return Json{{Key::TYPE, OutputType::TEXT}, {Key::CONTENT, text ? Json(*text) : Json(schema::repr(value))}};
  }
  if (item.type == LMOutputType::STRUCTURED) {
    if (!config.output_structured) return std::nullopt;
    Json content;
    // Structured content is accepted as a JSON value, a record or a plain string.
    if (const auto* map = std::get_if<Json>(&value)) {
      content = *map;
    } else if (const auto* record = std::get_if<schema::StructuredRecord>(&value)) {
      content = record->to_json();
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      content = *text;
    } else {
      // Any other alternative gives no part.
      return std::nullopt;
    }
    return Json{{Key::TYPE, OutputType::STRUCTURED}, {Key::CONTENT, std::move(content)}};
  }
  // Thinking is written under the REASONING type.
  if (item.type == LMOutputType::THINKING) {
    const auto* thinking = std::get_if<schema::Thinking>(&value);
    if (!config.output_thinking || !thinking) return std::nullopt;
    return Json{{Key::TYPE, OutputType::REASONING}, {Key::CONTENT, thinking->thinking}};
  }
  if (item.type == LMOutputType::TOOL_CALL) {
    const auto* tool_call = std::get_if<schema::ToolCall>(&value);
    if (!config.output_tool_calls || !tool_call) return std::nullopt;
    return format_tool_call(*tool_call);
  }
  if (item.type == LMOutputType::ATTACHMENT) {
    const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&value);
    if (!config.output_attachments || !attachment || !*attachment) return std::nullopt;
    return format_attachment(**attachment);
  }
  // A citation is written only from a chunk or a record; the dump then gets the CITATION type.
  if (item.type == LMOutputType::CITATION) {
    if (!config.output_citations) return std::nullopt;
    Json dump;
    if (const auto* chunk = std::get_if<vorn_core::Chunk>(&value)) {
      vorn_core::to_json(dump, *chunk);
    } else if (const auto* record = std::get_if<schema::StructuredRecord>(&value)) {
      dump = record->to_json();
    } else {
      return std::nullopt;
    }
    return format_generic_part(OutputType::CITATION, std::move(dump));
  }
  if (item.type == LMOutputType::CODE_EXEC_RESULT) {
    const auto* result = std::get_if<schema::CodeExecResult>(&value);
    if (!config.output_code_exec_results || !result) return std::nullopt;
    return format_code_exec_result(*result);
  }
  // The call is dumped as a whole and typed MCP_CALL.
  if (item.type == LMOutputType::MCP_CALL) {
    const auto* call = std::get_if<schema::MCPCall>(&value);
    if (!config.output_mcp_calls || !call) return std::nullopt;
    Json dump;
    schema::to_json(dump, *call);
    return format_generic_part(OutputType::MCP_CALL, std::move(dump));
  }
  // Output types with no branch above are never written.
  return std::nullopt;
}

// Takes the first non-empty string found under finish_reason, stop_reason or reason in the finish
// details. Details of {"finish_reason": "", "reason": "length"} give "length". With none found,
// the result is TOOL_CALL when any output is a tool call, and STOP otherwise.
std::string LMSpanAttributeSetter::resolve_finish_reason(const schema::LMOutput& output) {
  bool has_tool_calls = false;
  for (const auto& item : output.outputs) has_tool_calls = has_tool_calls || item.type == schema::LMOutputType::TOOL_CALL;
  for (auto key : {Key::FINISH_REASON, Key::STOP_REASON, Key::REASON}) {
    const Json* value = metadata_value(output.finish_details, key);
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  }
  return std::string(has_tool_calls ? OutputType::TOOL_CALL : OutputType::STOP);
}

// A usage status of INVALID in the metadata takes precedence. It writes the status and any set
// reason and returns, so no token counts are written even when they exist.
void LMSpanAttributeSetter::set_usage(otel::Span& span, const schema::LMOutput& output) const {
  const Json* status = metadata_value(output.metadata, SpanAttribute::USAGE_STATUS);
  if (status && status->is_string() && *status == OutputType::INVALID) {
    span.set_attribute(SpanAttribute::USAGE_STATUS, OutputType::INVALID);
    const Json* reason = metadata_value(output.metadata, SpanAttribute::USAGE_INVALID_REASON);
    if (reason && is_set(*reason)) span.set_attribute_value(SpanAttribute::USAGE_INVALID_REASON, attribute_value_of(*reason));
    return;
  }
  // Without token usage, nothing is written.
  if (!output.token_usage) return;
  const auto& usage = *output.token_usage;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, usage.input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, usage.output_tokens);
  // Cache counts are written only when input details exist, and reasoning tokens only when output
  // details exist.
  if (usage.input_token_details) {
    span.set_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, usage.input_token_details->cached_tokens);
    span.set_attribute(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS, usage.input_token_details->cache_write_tokens);
  }
  if (usage.output_token_details) {
    span.set_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS, usage.output_token_details->thinking_tokens);
  }
}

// The provider is written only when it is set. BYOK is written only when it is a JSON boolean, so
// the string "true" is ignored.
void LMSpanAttributeSetter::set_response_metadata(otel::Span& span, const schema::LMOutput& output) const {
  const Json* provider = metadata_value(output.metadata, Key::PROVIDER);
  if (provider && is_set(*provider)) span.set_attribute_value(SpanAttribute::RESPONSE_PROVIDER_NAME, attribute_value_of(*provider));
  const Json* is_byok = metadata_value(output.metadata, Key::IS_BYOK);
  if (is_byok && is_byok->is_boolean()) span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
}

}  // namespace vorn_rizurodez::observability
