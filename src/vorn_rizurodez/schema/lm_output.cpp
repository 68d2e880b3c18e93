/*
 * Builds and reads the LMOutput schema. Every adder hands add_outputs a list of variant values.
 * add_outputs builds one LMOutputItem per value, tagged with the type string of the kind, and the
 * item constructor validates the data. The selectors walk the items in order, match the type
 * string and pull out the variant alternative that kind should hold. repr, LMOutputItem::to_string
 * and LMOutput::to_string build the Python-style text through pystyle.
 */
#include "vorn_rizurodez/schema/lm_output.hpp"

#include <iterator>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

namespace {
// The record name used in every ValidationError raised here and in the item text form.
constexpr std::string_view kItem = "LMOutputItem";

// The C++ name of what an output kind holds, for the error of a mismatched item.
template <class T>
constexpr std::string_view expected_input() {
  if constexpr (std::same_as<T, std::string>) return "Input should be a valid string";
  else if constexpr (std::same_as<T, std::shared_ptr<Attachment>>) return "Input should be an instance of Attachment";
  else if constexpr (std::same_as<T, ToolCall>) return "Input should be an instance of ToolCall";
  else if constexpr (std::same_as<T, Thinking>) return "Input should be an instance of Thinking";
  else if constexpr (std::same_as<T, vorn_core::Chunk>) return "Input should be an instance of Chunk";
  else if constexpr (std::same_as<T, CodeExecResult>) return "Input should be an instance of CodeExecResult";
  else return "Input should be an instance of MCPCall";
}

// The record library's text of a citation: Chunk(id='...', content='...', metadata={...}, score=None).
std::string chunk_repr(const vorn_core::Chunk& chunk) {
  return pystyle::ReprBuilder("Chunk")
      .field("id", chunk.id)
      .field("content", chunk.content)
      .field("metadata", chunk.metadata)
      .field("score", chunk.score)
      .str();
}

// Items are matched by their type string, not by what they hold. An item with the right string but
// another alternative throws, and the partial result is discarded. An item holding T under another
// type string is skipped.
template <class T>
std::vector<T> select(const std::vector<LMOutputItem>& outputs, LMOutputType kind) {
  std::vector<T> selected;
  for (const LMOutputItem& item : outputs) {
    if (item.type != schema::to_string(kind)) continue;
    const T* data = std::get_if<T>(&item.output);
    if (!data) throw ValidationError(kItem, "output", expected_input<T>());
    selected.push_back(*data);
  }
  return selected;
}

template <class T>
std::vector<LMOutputData> as_data(std::vector<T> values) {
  std::vector<LMOutputData> data;
  data.reserve(values.size());
  // Naming the alternative keeps the variant from choosing by conversion. Json accepts almost any
  // value, so a plain conversion could land on the wrong alternative.
  for (T& value : values) data.emplace_back(std::in_place_type<T>, std::move(value));
  return data;
}

// Built with push_back because the elements of a braced initializer list are const and would be
// copied rather than moved.
std::vector<LMOutputData> one(LMOutputData value) {
  std::vector<LMOutputData> data;
  data.push_back(std::move(value));
  return data;
}
}  // namespace

// Strings and JSON maps go through pystyle::repr, a null attachment prints None, and citations go
// through chunk_repr. Every other alternative, including StructuredRecord, uses its own to_string.
std::string repr(const LMOutputData& data) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::same_as<T, std::string> || std::same_as<T, Json>) {
          return pystyle::repr(value);
        } else if constexpr (std::same_as<T, std::shared_ptr<Attachment>>) {
          return value ? value->to_string() : std::string("None");
        } else if constexpr (std::same_as<T, vorn_core::Chunk>) {
          return chunk_repr(value);
        } else {
          return value.to_string();
        }
      },
      data);
}

LMOutputItem::LMOutputItem(std::string type_, LMOutputData output_) : type(std::move(type_)), output(std::move(output_)) {
  // Any JSON value other than an object is rejected, so a number, string, array or null passed as
  // structured data fails here.
  if (const Json* map = std::get_if<Json>(&output); map && !map->is_object()) {
    throw ValidationError(kItem, "output", "Input should be a valid dictionary");
  }
  // A null attachment pointer is rejected, so every stored attachment can be dereferenced by the
  // selectors and the text form.
  if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&output); attachment && !*attachment) {
    throw ValidationError(kItem, "output", "Input should be an instance of Attachment");
  }
}

std::string LMOutputItem::to_string() const {
  // repr already renders the data, so it goes in through raw_field rather than being formatted
  // again as a field value.
  return pystyle::ReprBuilder(kItem).field("type", type).raw_field("output", repr(output)).str();
}

LMOutput& LMOutput::add_outputs(LMOutputType type, std::vector<LMOutputData> values) {
  // Every item is built (and checked) before any is appended, so a bad value adds nothing.
  std::vector<LMOutputItem> items;
  items.reserve(values.size());
  // The type string is computed once and shared by every item of the call.
  const std::string type_text(schema::to_string(type));
  for (LMOutputData& value : values) items.emplace_back(type_text, std::move(value));
  // Move iterators transfer the checked items into outputs instead of copying them.
  outputs.insert(outputs.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return *this;
}

LMOutput& LMOutput::add_text(std::string text) { return add_outputs(LMOutputType::TEXT, one(std::move(text))); }
LMOutput& LMOutput::add_text(std::vector<std::string> texts) {
  return add_outputs(LMOutputType::TEXT, as_data(std::move(texts)));
}

LMOutput& LMOutput::add_structured(Json structured) {
  // An array is split into one item per element. [{"a":1},{"b":2}] adds two items, while
  // [{"a":1},3] throws on the 3 and adds nothing. An empty array adds nothing, and a scalar
  // becomes one item that the constructor rejects.
  if (structured.is_array()) {
    std::vector<LMOutputData> values;
    values.reserve(structured.size());
    // The elements are moved out of the by-value parameter, which is this call's own copy.
    for (Json& element : structured) values.emplace_back(std::in_place_type<Json>, std::move(element));
    return add_outputs(LMOutputType::STRUCTURED, std::move(values));
  }
  return add_outputs(LMOutputType::STRUCTURED, one(LMOutputData(std::in_place_type<Json>, std::move(structured))));
}
LMOutput& LMOutput::add_structured(StructuredRecord structured) {
  return add_outputs(LMOutputType::STRUCTURED, one(std::move(structured)));
}
LMOutput& LMOutput::add_structured(std::vector<StructuredOutput> structured) {
  std::vector<LMOutputData> values;
  values.reserve(structured.size());
  for (StructuredOutput& value : structured) {
    // Each held Json or record is moved into the matching alternative. A Json array here stays one
    // value and is rejected as not a map; it is not split the way add_structured(Json) splits it.
    std::visit([&values](auto& held) { values.emplace_back(std::move(held)); }, value);
  }
  return add_outputs(LMOutputType::STRUCTURED, std::move(values));
}

LMOutput& LMOutput::add_attachment(std::shared_ptr<Attachment> attachment) {
  return add_outputs(LMOutputType::ATTACHMENT, one(std::move(attachment)));
}
LMOutput& LMOutput::add_attachment(std::vector<std::shared_ptr<Attachment>> attachments) {
  return add_outputs(LMOutputType::ATTACHMENT, as_data(std::move(attachments)));
}
LMOutput& LMOutput::add_tool_call(ToolCall tool_call) {
  return add_outputs(LMOutputType::TOOL_CALL, one(std::move(tool_call)));
}
LMOutput& LMOutput::add_tool_call(std::vector<ToolCall> tool_calls) {
  return add_outputs(LMOutputType::TOOL_CALL, as_data(std::move(tool_calls)));
}
LMOutput& LMOutput::add_thinking(Thinking thinking) {
  return add_outputs(LMOutputType::THINKING, one(std::move(thinking)));
}
LMOutput& LMOutput::add_thinking(std::vector<Thinking> thinkings) {
  return add_outputs(LMOutputType::THINKING, as_data(std::move(thinkings)));
}
LMOutput& LMOutput::add_citation(vorn_core::Chunk citation) {
  return add_outputs(LMOutputType::CITATION, one(std::move(citation)));
}
LMOutput& LMOutput::add_citation(std::vector<vorn_core::Chunk> citations) {
  return add_outputs(LMOutputType::CITATION, as_data(std::move(citations)));
}
LMOutput& LMOutput::add_code_exec_result(CodeExecResult code_exec_result) {
  return add_outputs(LMOutputType::CODE_EXEC_RESULT, one(std::move(code_exec_result)));
}
LMOutput& LMOutput::add_code_exec_result(std::vector<CodeExecResult> code_exec_results) {
  return add_outputs(LMOutputType::CODE_EXEC_RESULT, as_data(std::move(code_exec_results)));
}
LMOutput& LMOutput::add_mcp_call(MCPCall mcp_call) {
  return add_outputs(LMOutputType::MCP_CALL, one(std::move(mcp_call)));
}
LMOutput& LMOutput::add_mcp_call(std::vector<MCPCall> mcp_calls) {
  return add_outputs(LMOutputType::MCP_CALL, as_data(std::move(mcp_calls)));
}

std::vector<std::string> LMOutput::texts() const { return select<std::string>(outputs, LMOutputType::TEXT); }

// Unlike select, two alternatives are accepted here, and each is copied back into the matching
// StructuredOutput alternative.
std::vector<StructuredOutput> LMOutput::structured_outputs() const {
  std::vector<StructuredOutput> selected;
  for (const LMOutputItem& item : outputs) {
    if (item.type != schema::to_string(LMOutputType::STRUCTURED)) continue;
    if (const Json* map = std::get_if<Json>(&item.output)) {
      selected.emplace_back(std::in_place_type<Json>, *map);
    } else if (const StructuredRecord* record = std::get_if<StructuredRecord>(&item.output)) {
      selected.emplace_back(*record);
    } else {
      throw ValidationError(kItem, "output", "Input should be a valid dictionary or a structured record");
    }
  }
  return selected;
}

std::vector<std::shared_ptr<Attachment>> LMOutput::attachments() const {
  return select<std::shared_ptr<Attachment>>(outputs, LMOutputType::ATTACHMENT);
}
std::vector<ToolCall> LMOutput::tool_calls() const { return select<ToolCall>(outputs, LMOutputType::TOOL_CALL); }
std::vector<Thinking> LMOutput::thinkings() const { return select<Thinking>(outputs, LMOutputType::THINKING); }
std::vector<vorn_core::Chunk> LMOutput::citations() const {
  return select<vorn_core::Chunk>(outputs, LMOutputType::CITATION);
}
std::vector<CodeExecResult> LMOutput::code_exec_results() const {
  return select<CodeExecResult>(outputs, LMOutputType::CODE_EXEC_RESULT);
}
std::vector<MCPCall> LMOutput::mcp_calls() const { return select<MCPCall>(outputs, LMOutputType::MCP_CALL); }

// Only the first text item is looked at. If that item holds something other than a string, it
// throws even when later text items are valid. An empty first text and no text both give "".
std::string LMOutput::text() const {
  for (const LMOutputItem& item : outputs) {
    if (item.type != schema::to_string(LMOutputType::TEXT)) continue;
    if (const auto* text = std::get_if<std::string>(&item.output)) return *text;
    throw ValidationError(kItem, "output", expected_input<std::string>());
  }
  return "";
}

// Stops at the first structured item. That item must hold a map or a record; otherwise it throws,
// whatever later items hold.
std::optional<StructuredOutput> LMOutput::structured_output() const {
  for (const LMOutputItem& item : outputs) {
    if (item.type != schema::to_string(LMOutputType::STRUCTURED)) continue;
    if (const Json* map = std::get_if<Json>(&item.output)) return StructuredOutput(std::in_place_type<Json>, *map);
    if (const auto* record = std::get_if<StructuredRecord>(&item.output)) return StructuredOutput(*record);
    throw ValidationError(kItem, "output", "Input should be a valid dictionary or a structured record");
  }
  return std::nullopt;
}

// Each attribute is added only when it has something to show. Items are indented eight spaces and
// attributes four. For example, with only token_usage set the result is "LMOutput(\n
// token_usage=...\n)".
std::string LMOutput::to_string() const {
  std::vector<std::string> attributes;
  if (!outputs.empty()) {
    std::string listed = "outputs=[\n        ";
    for (std::size_t index = 0; index < outputs.size(); ++index) {
      if (index) listed += ",\n        ";
      listed += outputs[index].to_string();
    }
    listed += "\n    ]";
    attributes.push_back(std::move(listed));
  }
  if (token_usage) attributes.push_back("token_usage=" + token_usage->to_string());
  // A duration of exactly 0.0 is left out, just like an unset one.
  if (duration && *duration != 0.0) attributes.push_back("duration=" + pystyle::repr(*duration));
  // finish_details is printed through pystyle::str_of, and only when pystyle::truthy holds for it.
  if (pystyle::truthy(finish_details)) attributes.push_back("finish_details=" + pystyle::str_of(finish_details));
  // metadata is rendered by vorn_core::get_value_repr rather than by pystyle.
  if (pystyle::truthy(metadata)) attributes.push_back("metadata=" + vorn_core::get_value_repr(metadata));
  if (attributes.empty()) return "LMOutput()";

  std::string text = "LMOutput(\n    ";
  for (std::size_t index = 0; index < attributes.size(); ++index) {
    if (index) text += ",\n    ";
    text += attributes[index];
  }
  text += "\n)";
  return text;
}

}  // namespace vorn_rizurodez::schema
