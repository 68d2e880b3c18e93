#pragma once
// The package's one tracer and the table of span attribute keys.
//
//   auto span = observability::get_tracer()->start_span(
//       "chat " + model_name, {.kind = otel::SpanKind::client});
//   span->set_attribute(SpanAttribute::OPERATION_NAME, "chat");
//   span->set_attribute(SpanAttribute::REQUEST_STREAM, true);
//
// The tracer follows whatever provider the application installs with
// otel::set_tracer_provider, also when it installs one after the first call.

#include <memory>
#include <string_view>

#include "otel/trace.hpp"

namespace vorn_rizurodez::observability {

// OpenTelemetry GenAI semantic convention attributes.
struct SpanAttribute {
  SpanAttribute() = delete;
  static constexpr std::string_view COMPONENT_NAME = "vorn.component.name";
  static constexpr std::string_view ERROR_TYPE = "error.type";
  static constexpr std::string_view INPUT_MESSAGES = "gen_ai.input.messages";
  static constexpr std::string_view OPERATION_NAME = "gen_ai.operation.name";
  static constexpr std::string_view OUTPUT_MESSAGES = "gen_ai.output.messages";
  static constexpr std::string_view PROVIDER_NAME = "gen_ai.provider.name";
  static constexpr std::string_view REQUEST_MODEL = "gen_ai.request.model";
  static constexpr std::string_view REQUEST_STREAM = "gen_ai.request.stream";
  static constexpr std::string_view RESPONSE_IS_BYOK = "vorn.response.is_byok";
  static constexpr std::string_view RESPONSE_PROVIDER_NAME = "vorn.response.provider.name";
  static constexpr std::string_view RESPONSE_TIME_TO_FIRST_CHUNK = "gen_ai.response.time_to_first_chunk";
  static constexpr std::string_view SYSTEM_INSTRUCTIONS = "gen_ai.system_instructions";
  static constexpr std::string_view TOOL_DEFINITIONS = "gen_ai.tool.definitions";
  static constexpr std::string_view USAGE_CACHE_READ_INPUT_TOKENS = "gen_ai.usage.cache_read.input_tokens";
  static constexpr std::string_view USAGE_CACHE_WRITE_INPUT_TOKENS = "gen_ai.usage.cache_write.input_tokens";
  static constexpr std::string_view USAGE_INPUT_TOKENS = "gen_ai.usage.input_tokens";
  static constexpr std::string_view USAGE_OUTPUT_TOKENS = "gen_ai.usage.output_tokens";
  static constexpr std::string_view USAGE_REASONING_OUTPUT_TOKENS = "gen_ai.usage.reasoning.output_tokens";
  static constexpr std::string_view USAGE_STATUS = "vorn.usage.status";
  static constexpr std::string_view USAGE_INVALID_REASON = "vorn.usage.invalid_reason";
};

// Instrumentation scope name of the package's tracer.
inline constexpr std::string_view TRACER_NAME = "vorn-inference";

// The package's tracer, made once on first use (scope "vorn-inference" and the library's
// version) and the same object for the life of the process. Thread-safe.
std::shared_ptr<otel::Tracer> get_tracer();

}  // namespace vorn_rizurodez::observability
