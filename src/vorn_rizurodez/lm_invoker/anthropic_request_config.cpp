// The fixed request fragment of the Anthropic invoker: tool records, the container of
// skills, the response-schema tool and its forced choice, thinking, effort and the beta list.
// Everything that can fail is checked and built into locals first; the invoker changes only
// once the whole fragment stands.

#include <string_view>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"

namespace vorn_rizurodez::lm_invoker {

using anthropic_schema::InputType;
using anthropic_schema::Key;
using exceptions::RizurodezValueError;
using schema::NativeTool;
using schema::NativeToolType;

namespace {

// A JSON argument is passed through unchanged. A list of records becomes an array of each record's
// JSON. Any other argument becomes null.
Json anthropic_native_arg(const schema::NativeToolArg& arg) {
  if (const auto* json = std::get_if<Json>(&arg)) return *json;
  if (const auto* records = std::get_if<std::vector<schema::AnyRecord>>(&arg)) {
    Json listed = Json::array();
    for (const auto& record : *records) listed.push_back(record.to_json());
    return listed;
  }
  // A credential has no place in an Anthropic native tool; it is never written out.
  return nullptr;
}

// This gives the sorted list of valid skill types as a repr, for the invalid-type error message.
std::string valid_skill_types_text() {
  Json sorted = Json::array();
  for (const auto& type : VALID_SKILL_TYPES()) sorted.push_back(type);  // a std::set: already sorted
  return pystyle::repr(sorted);
}

}  // namespace

// A response schema excludes tools, native tools and thinking. Skill tools go into the container
// rather than the tool list. Tools come in order: user tools, then non-skill native tools, then an
// implicit code interpreter when skills lack one. For example, native [skill, web_search] gives
// tools [..., web_search, code_execution], one container skill, and betas [files, skills, code
// execution].
void AnthropicLMInvoker::_build_config() {
  const bool has_schema = response_schema() && pystyle::truthy(*response_schema());
  if (has_schema && (!tools().empty() || !native_tools().empty() || thinking().enabled)) {
    throw RizurodezValueError(
        "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
        "remove `tools` and `thinking`, then retry.");
  }

  Json betas = Json::array({InputType::FILES_API_BETA_HEADER});
  const bool needs_code_interpreter =
      _has_native_tool(NativeToolType::SKILL) && !_has_native_tool(NativeToolType::CODE_INTERPRETER);

  Json tool_records = Json::array();
  for (const auto& tool : tools()) tool_records.push_back(_format_tool(tool));
  Json skill_records = Json::array();
  for (const auto& tool : native_tools()) {
    if (tool.type == NativeToolType::SKILL) skill_records.push_back(_format_native_tool(tool));
  }
  for (const auto& tool : native_tools()) {
    if (tool.type != NativeToolType::SKILL) tool_records.push_back(_format_native_tool(tool));
  }
  if (needs_code_interpreter) tool_records.push_back(_format_native_tool(NativeTool::code_interpreter()));

  Json fragment = Json::object();
  if (!skill_records.empty()) {
    fragment[Key::CONTAINER] = Json{{Key::SKILLS, std::move(skill_records)}};
    betas.push_back(InputType::SKILLS_BETA_HEADER);
  }
  // The schema tool replaces any tool records, and the tool choice forces that tool by its name.
  if (has_schema) {
    const vorn_core::Tool schema_tool = _create_response_schema_tool(*response_schema());
    fragment[Key::TOOLS] = Json::array({_format_tool(schema_tool)});
    Json choice = Json::object();
    choice[Key::TYPE] = InputType::TOOL;
    choice[Key::NAME] = schema_tool.name;
    fragment[Key::TOOL_CHOICE] = std::move(choice);
  } else if (!tool_records.empty()) {
    fragment[Key::TOOLS] = std::move(tool_records);
  }
  // The thinking record is copied from the kwargs when they are an object, otherwise it starts
  // empty. Effort is sent only while thinking is enabled.
  if (thinking().enabled) {
    Json record = thinking().kwargs.is_object() ? thinking().kwargs : Json::object();
    _complete_thinking_record(record, adaptive_thinking_);
    fragment[Key::THINKING] = std::move(record);
    if (thinking().effort) fragment[Key::OUTPUT_CONFIG] = Json{{Key::EFFORT, *thinking().effort}};
  }
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER) || needs_code_interpreter) {
    betas.push_back(InputType::CODE_EXECUTION_BETA_HEADER);
  }
  fragment[Key::BETAS] = std::move(betas);

  // Nothing below can fail.
  if (needs_code_interpreter) mutable_native_tools().push_back(NativeTool::code_interpreter());
  // The builtin configuration is replaced whole. The implicit code interpreter is added to the
  // native tools only here, after every check has passed.
  mutable_builtin_config() = std::move(fragment);
}

// A record with no type is left as it is while the thinking mode is unknown. An "enabled" record
// gets the default budget, which equals the minimum and so always passes; a non-numeric budget or
// one below DEFAULT_THINKING_BUDGET throws. An "adaptive" record defaults display to summarized.
// Any other type passes unchanged.
void AnthropicLMInvoker::_complete_thinking_record(Json& record, std::optional<bool> adaptive) {
  if (!record.contains(Key::TYPE)) {
    if (!adaptive) return;  // the mode is asked of the provider before the first request
    record[Key::TYPE] = *adaptive ? InputType::ADAPTIVE : InputType::ENABLED;
  }
  const Json& type = record[Key::TYPE];
  if (type == InputType::ENABLED) {
    if (!record.contains(Key::BUDGET_TOKENS)) record[Key::BUDGET_TOKENS] = DEFAULT_THINKING_BUDGET;
    const Json& budget = record[Key::BUDGET_TOKENS];
    if (!budget.is_number() || budget.is_boolean()) {
      throw exceptions::RizurodezTypeError("The thinking `budget_tokens` must be a number. Pass an integer and retry.");
    }
    if (budget.get<double>() < static_cast<double>(DEFAULT_THINKING_BUDGET)) {
      throw RizurodezValueError(
          "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least "
          "1024 and retry.");
    }
  } else if (type == InputType::ADAPTIVE) {
    if (!record.contains(Key::DISPLAY)) record[Key::DISPLAY] = InputType::SUMMARIZED;
  }
}

// A tool without a description is sent with a null description.
Json AnthropicLMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  Json record = Json::object();
  record[Key::NAME] = tool.name;
  record[Key::DESCRIPTION] = tool.description ? Json(*tool.description) : Json(nullptr);
  record[Key::INPUT_SCHEMA] = tool.input_schema;
  return record;
}

// Code-interpreter and web-search kwargs are written after the type and name, so a kwarg with the
// same key replaces them. Web search defaults allowed_callers to ["direct"]. A skill must have a
// valid type and a truthy, non-blank id; its version falls back to "latest", and its other kwargs
// are dropped. Any other type throws.
Json AnthropicLMInvoker::_format_native_tool(const NativeTool& tool) const {
  switch (tool.type) {
    case NativeToolType::CODE_INTERPRETER: {
      Json record = Json::object();
      record[Key::TYPE] = InputType::CODE_EXECUTION_TOOL_TYPE;
      record[Key::NAME] = InputType::CODE_EXECUTION;
      for (const auto& [name, arg] : tool.kwargs) record[name] = anthropic_native_arg(arg);
      return record;
    }
    case NativeToolType::WEB_SEARCH: {
      Json record = Json::object();
      record[Key::TYPE] = InputType::WEB_SEARCH_TOOL_TYPE;
      record[Key::NAME] = InputType::WEB_SEARCH;
      bool has_allowed_callers = false;
      for (const auto& [name, arg] : tool.kwargs) {
        record[name] = anthropic_native_arg(arg);
        has_allowed_callers = has_allowed_callers || name == Key::ALLOWED_CALLERS;
      }
      if (!has_allowed_callers) record[Key::ALLOWED_CALLERS] = Json::array({"direct"});
      return record;
    }
    case NativeToolType::SKILL: {
      const Json* type = tool.json_arg(Key::TYPE);
      const Json* skill_id = tool.json_arg(Key::SKILL_ID);
      const Json* version = tool.json_arg(Key::VERSION);
      const Json type_value = type ? *type : Json(nullptr);
      if (!type_value.is_string() || !VALID_SKILL_TYPES().contains(type_value.get<std::string>())) {
        throw RizurodezValueError("Invalid skill type " + pystyle::repr(type_value) + ". Must be one of: " +
                                  valid_skill_types_text() +
                                  ". Use 'anthropic' for Anthropic-published skills or 'custom' for your own deployed "
                                  "skills.");
      }
      if (skill_id == nullptr || !pystyle::truthy(*skill_id) ||
          (skill_id->is_string() && pystyle::strip(skill_id->get_ref<const std::string&>()).empty())) {
        throw RizurodezValueError("Skill id must be a non-empty value for skill tools. Provide a skill id and retry.");
      }
      Json record = Json::object();
      record[Key::TYPE] = type_value;
      record[Key::SKILL_ID] = *skill_id;
      record[Key::VERSION] = version && pystyle::truthy(*version) ? *version : Json("latest");
      return record;
    }
    default:
      throw RizurodezValueError("Unsupported native tool type: " + std::string(to_string(tool.type)) +
                                ". Remove the native tool or use a model that supports it.");
  }
}

}  // namespace vorn_rizurodez::lm_invoker
