// The fixed fragment of every Converse request of the Bedrock invoker: tools as tool
// specifications, or a response schema as one forced tool.

#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/bedrock.hpp"

namespace vorn_rizurodez::lm_invoker {

using bedrock_schema::Key;

// Throws before anything is built, so a rejected schema or tool set leaves the stored builtin
// config as it was. A schema and tools cannot be combined because each writes its own TOOL_CONFIG
// block into the fragment.
void BedrockLMInvoker::_build_config() {
  // A schema that is present but not truthy counts as no schema. It then neither conflicts with
  // tools nor needs a title.
  const bool has_schema = response_schema() && pystyle::truthy(*response_schema());
  if (has_schema && !tools().empty()) {
    throw exceptions::RizurodezValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  if (has_schema) {
    const auto title = response_schema()->find("title");
    // The title must be a string in an object schema. The error text says this title becomes the
    // name of the tool that returns the structured output.
    if (!response_schema()->is_object() || title == response_schema()->end() || !title->is_string()) {
      throw exceptions::RizurodezValueError(
          "The response schema needs a text \"title\", which names the tool that returns the structured output. Add "
          "a \"title\" to the schema and retry.");
    }
  }
  Json fragment = Json::object();
  Json specifications = Json::array();
  for (const auto& tool : tools()) specifications.push_back(_format_tool(tool));
  if (!specifications.empty()) {
    Json tool_config = Json::object();
    tool_config[Key::TOOLS] = std::move(specifications);
    fragment[Key::TOOL_CONFIG] = std::move(tool_config);
  }
  // Only one of the two TOOL_CONFIG blocks can run, since schema and tools were checked to be
  // exclusive. This one sends a single tool and forces the model to call it by name through
  // TOOL_CHOICE.
  if (has_schema) {
    const vorn_core::Tool schema_tool = _create_response_schema_tool(*response_schema());
    Json tool_config = Json::object();
    tool_config[Key::TOOLS] = Json::array({_format_tool(schema_tool)});
    Json named = Json::object();
    named[Key::NAME] = schema_tool.name;
    Json choice = Json::object();
    choice[Key::TOOL] = std::move(named);
    tool_config[Key::TOOL_CHOICE] = std::move(choice);
    fragment[Key::TOOL_CONFIG] = std::move(tool_config);
  }
  // With neither tools nor a schema, the stored fragment is an empty object.
  mutable_builtin_config() = std::move(fragment);
}

// Builds one entry of the form TOOL_SPEC → {NAME, optional DESCRIPTION, INPUT_SCHEMA → {JSON → the
// tool's input schema}}.
Json BedrockLMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  Json schema_wrapper = Json::object();
  schema_wrapper[Key::JSON] = tool.input_schema;
  Json specification = Json::object();
  specification[Key::NAME] = tool.name;
  // Converse takes no null description: a tool without one is sent without the key.
  if (tool.description) specification[Key::DESCRIPTION] = *tool.description;
  specification[Key::INPUT_SCHEMA] = std::move(schema_wrapper);
  Json entry = Json::object();
  entry[Key::TOOL_SPEC] = std::move(specification);
  return entry;
}

}  // namespace vorn_rizurodez::lm_invoker
