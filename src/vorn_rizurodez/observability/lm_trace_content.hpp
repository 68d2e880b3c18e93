#pragma once
// Process-wide and context-scoped configuration for LM trace content capture, and the
// writer of content attributes onto a model call's span.
//
//   configure_lm_trace_content({.input_text = true, .output_text = true});   // process-wide
//   {
//     auto scope = override_lm_trace_content(LMTraceContentConfig{});          // capture nothing here
//     LMTraceContext context({}, get_lm_trace_content_config());              // read once
//   }
//
// An invocation reads its configuration once, inside the capture scope opened from its
// `trace_config` map, and carries the snapshot in its LMTraceContext from then on; later
// changes of the process-wide configuration or other scopes do not affect it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otel/trace.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/observability.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/code_exec_result.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::observability {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t DEFAULT_MAX_ATTRIBUTE_BYTES = vorn_core::DEFAULT_MAX_ATTRIBUTE_BYTES;

// Model to hold configuration settings for capturing LM trace content.
struct LMTraceContentConfig : vorn_core::ContentCaptureConfig {
  bool system_instructions = false;
  bool tool_definitions = false;
  bool input_text = false;
  bool input_tool_calls = false;
  bool input_tool_results = false;
  bool input_attachments = false;
  bool output_text = false;
  bool output_structured = false;
  bool output_thinking = false;
  bool output_tool_calls = false;
  bool output_attachments = false;
  bool output_citations = false;
  bool output_code_exec_results = false;
  bool output_mcp_calls = false;

  // Return whether any input trace-content capture option is enabled.
  bool has_input_capture_enabled() const;
  // Return whether any output trace-content capture option is enabled.
  bool has_output_capture_enabled() const;

  // Reads the JSON object form (the field names as keys, every one optional). Throws
  // RizurodezValueError for an unknown key or a value of the wrong type.
  static LMTraceContentConfig from_json(const Json& json);
  friend bool operator==(const LMTraceContentConfig&, const LMTraceContentConfig&);
};

void to_json(Json& json, const LMTraceContentConfig& config);

// Invocation-scoped trace state shared across provider calls in a tool loop. Immutable.
class LMTraceContext {
 public:
  LMTraceContext(otel::Attributes trace_attributes, LMTraceContentConfig trace_config,
                 std::optional<std::string> system_instruction = std::nullopt)
      : trace_attributes_(std::move(trace_attributes)),
        trace_config_(std::move(trace_config)),
        system_instruction_(std::move(system_instruction)) {}

  const otel::Attributes& trace_attributes() const { return trace_attributes_; }
  const LMTraceContentConfig& trace_config() const { return trace_config_; }
  const std::optional<std::string>& system_instruction() const { return system_instruction_; }

 private:
  otel::Attributes trace_attributes_;
  LMTraceContentConfig trace_config_;
  std::optional<std::string> system_instruction_;
};

// Sets the process-wide configuration.
void configure_lm_trace_content(const LMTraceContentConfig& config);
// The configuration in effect: the innermost capture scope's, else the process-wide one.
LMTraceContentConfig get_lm_trace_content_config();
// A synchronous scope in which `config` is in effect; never hold it across a co_await.
vorn_core::CaptureScope override_lm_trace_content(const LMTraceContentConfig& config);

// Writes canonical GenAI text content attributes onto an invocation span.
//
// One per invoker, holding only the invoker's logger. Every content attribute is compact
// JSON (no blanks, non-ASCII kept as UTF-8) limited to the configuration's byte size; a
// content failure is logged and the attribute or item left out, never raised.
class LMSpanAttributeSetter {
 public:
  explicit LMSpanAttributeSetter(std::shared_ptr<vorn_core::Logger> logger);

  // Record the source system instruction when provider handling removed it from history.
  void set_system_instructions(otel::Span& span, const LMTraceContext& trace_context,
                               const std::vector<schema::Message>& messages) const;
  // Record configured tool definitions without exposing native-tool configuration: the
  // function tools, then the native tools, as one list under "gen_ai.tool.definitions".
  // A tool whose definition has no JSON form or alone exceeds the byte limit is left out
  // with a warning naming it; the others are still written.
  void set_tool_definitions(otel::Span& span, const LMTraceContext& trace_context,
                            const std::vector<vorn_core::Tool>& tools,
                            const std::vector<schema::NativeTool>& native_tools) const;
  // Record enabled canonical input parts without modifying the source messages.
  void set_input_content(otel::Span& span, const LMTraceContext& trace_context,
                         const std::vector<schema::Message>& messages) const;

  // Record the output message (enabled parts and a finish reason) under "gen_ai.output.messages".
  void set_output_content(otel::Span& span, const LMTraceContext& trace_context, const schema::LMOutput& output) const;
  // Record token counts, or the invalid-usage status and its reason.
  void set_usage(otel::Span& span, const schema::LMOutput& output) const;
  // Record the allow-listed response metadata: the provider name and the is_byok flag.
  void set_response_metadata(otel::Span& span, const schema::LMOutput& output) const;

  // One output part, or none when the item is not captured.
  std::optional<Json> format_output_item(const schema::LMOutputItem& item, const LMTraceContentConfig& config) const;
  // The provider's own finish reason, else "tool_call" or "stop".
  static std::string resolve_finish_reason(const schema::LMOutput& output);

  // Format one message into canonical trace messages, splitting tool results by role.
  Json format_input_message(const schema::Message& message, const LMTraceContentConfig& config) const;
  // Format one message-history item into a canonical trace part when enabled.
  std::optional<Json> format_input_item(const schema::MessageContent& item, const LMTraceContentConfig& config) const;

  // Serialises `content` as a non-empty JSON array under `attribute`; logs and writes
  // nothing when that fails or exceeds the byte limit. Empty content writes nothing.
  void set_content_attribute(otel::Span& span, std::string_view attribute, const LMTraceContentConfig& config,
                             const Json& content) const;

  // Compact JSON text. Throws RizurodezValueError when its UTF-8 size exceeds
  // `max_attribute_bytes` (none: no limit), std::invalid_argument for a value with no JSON form.
  static std::string serialize_json(const Json& content, std::optional<std::int64_t> max_attribute_bytes = std::nullopt);
  // Format a configured function or native tool without exposing native configuration:
  // {"type":"function","name","parameters"[,"description"]} or {"type":<type>,"name":<type>}.
  static Json format_tool_definition(const vorn_core::Tool& tool);
  static Json format_tool_definition(const schema::NativeTool& tool);
  static Json format_tool_call(const schema::ToolCall& tool_call);
  static Json format_tool_result(const schema::ToolResult& tool_result);
  static Json format_attachment(const schema::Attachment& attachment);
  static Json format_code_exec_result(const schema::CodeExecResult& result);
  // The record's JSON dump with "type" set to `type_` (in place when the dump has one).
  static Json format_generic_part(std::string_view type_, Json record_dump);

 private:
  std::shared_ptr<vorn_core::Logger> logger_;
};

}  // namespace vorn_rizurodez::observability
