#pragma once
// Defines the LM output schema: the one result of every language-model invocation.
//
//   LMOutput output;
//   output.add_thinking(Thinking{.thinking = "The user greets."})
//         .add_text("Hello!")
//         .add_tool_call(call);
//   output.text();         // "Hello!" (the first text, or "" when there is none)
//   output.tool_calls();   // every tool call, in the order the model produced them
//   std::cout << output;   // the multi-line form:
//   // LMOutput(
//   //     outputs=[
//   //         LMOutputItem(type='thinking', output=Thinking(...)),
//   //         ...
//   //     ]
//   // )
//
// An output is an ordered list of items. Each item is a type string (a value of
// LMOutputType) and the data it holds; the kind of an item is the kind of the adder that
// added it. Items only ever enter at the end, in call order.
//
// A structured output is either a JSON map or a typed record of the caller's own. A typed
// record is kept behind StructuredRecord, which needs `to_json(Json&, const T&)` for the
// record and a text form (a member `to_string()`, or a `repr(const T&)` found by ADL):
//
//   output.add_structured(Person{.name = "Ann"});
//   auto first = output.structured_output();   // std::optional<StructuredOutput>
//   const Person* person = std::get<StructuredRecord>(*first).get_if<Person>();
//
// The selectors return copies of the data, in item order. Attachments are shared pointers,
// so the attachments returned are the very ones the output holds.

#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/any_record.hpp"
#include "vorn_rizurodez/schema/code_exec_result.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/mcp.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"
#include "vorn_rizurodez/schema/token_usage.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

class Attachment;

// A structured output given as a typed record of the caller's own.
using StructuredRecord = AnyRecord;

// What a structured item holds: a JSON map or a typed record.
using StructuredOutput = std::variant<Json, StructuredRecord>;

// Everything an output item may hold, in the order of the output kinds.
using LMOutputData = std::variant<std::string,                  // a text
                                  Json,                         // a structured output given as a map
                                  StructuredRecord,             // a structured output given as a record
                                  std::shared_ptr<Attachment>,  // an attachment
                                  ToolCall,                     // a tool call
                                  Thinking,                     // a thinking block
                                  vorn_core::Chunk,             // a citation
                                  CodeExecResult,               // a code execution
                                  MCPCall>;                     // an MCP call

std::string repr(const LMOutputData& data);

// Defines the output item of a language model.
struct LMOutputItem {
  // Checks the data: a JSON value must be a map and an attachment must be present, else
  // ValidationError. The type string is not checked against the data.
  LMOutputItem(std::string type, LMOutputData output);
  // A text item's data given as a literal.
  LMOutputItem(std::string type, const char* text) : LMOutputItem(std::move(type), LMOutputData(std::string(text))) {}

  std::string type;     // one of the value strings of LMOutputType
  LMOutputData output;  // the output data of the item

  bool operator==(const LMOutputItem&) const = default;
  // LMOutputItem(type='text', output='Hi')
  std::string to_string() const;
};

inline std::ostream& operator<<(std::ostream& out, const LMOutputItem& item) { return out << item.to_string(); }
inline std::string repr(const LMOutputItem& item) { return item.to_string(); }

// Defines the output of a language model.
class LMOutput {
 public:
  std::vector<LMOutputItem> outputs;        // in the order the model produced them
  std::optional<TokenUsage> token_usage;    // when requested
  std::optional<double> duration;           // seconds, when requested
  Json finish_details = Json::object();     // how the generation finished; keys per provider
  Json metadata = Json::object();           // anything further

  // The adders: each takes one value or a list, appends one item per value and returns the
  // output, so calls chain. A list whose any value is invalid adds nothing.
  LMOutput& add_text(std::string text);
  LMOutput& add_text(std::vector<std::string> texts);
  // A JSON map is one structured output; a JSON array is one structured output per element.
  LMOutput& add_structured(Json structured);
  LMOutput& add_structured(StructuredRecord structured);
  LMOutput& add_structured(std::vector<StructuredOutput> structured);
  template <class Record>
    requires(std::is_class_v<Record> && !std::same_as<Record, Json> && !std::same_as<Record, nlohmann::json> &&
             !std::same_as<Record, StructuredRecord> && !std::same_as<Record, std::vector<StructuredOutput>> &&
             !std::convertible_to<Record, std::string_view>)
  LMOutput& add_structured(Record record) {
    return add_structured(StructuredRecord(std::move(record)));
  }
  LMOutput& add_attachment(std::shared_ptr<Attachment> attachment);
  LMOutput& add_attachment(std::vector<std::shared_ptr<Attachment>> attachments);
  LMOutput& add_tool_call(ToolCall tool_call);
  LMOutput& add_tool_call(std::vector<ToolCall> tool_calls);
  LMOutput& add_thinking(Thinking thinking);
  LMOutput& add_thinking(std::vector<Thinking> thinkings);
  LMOutput& add_citation(vorn_core::Chunk citation);
  LMOutput& add_citation(std::vector<vorn_core::Chunk> citations);
  LMOutput& add_code_exec_result(CodeExecResult code_exec_result);
  LMOutput& add_code_exec_result(std::vector<CodeExecResult> code_exec_results);
  LMOutput& add_mcp_call(MCPCall mcp_call);
  LMOutput& add_mcp_call(std::vector<MCPCall> mcp_calls);

  // The selectors: the data of every item of one kind, in item order. An item of the kind
  // whose data is of another type (possible only by building items by hand) throws
  // ValidationError rather than being skipped.
  std::vector<std::string> texts() const;
  std::vector<StructuredOutput> structured_outputs() const;
  std::vector<std::shared_ptr<Attachment>> attachments() const;
  std::vector<ToolCall> tool_calls() const;
  std::vector<Thinking> thinkings() const;
  std::vector<vorn_core::Chunk> citations() const;
  std::vector<CodeExecResult> code_exec_results() const;
  std::vector<MCPCall> mcp_calls() const;

  // The first text, or "" when there is none.
  std::string text() const;
  // The first structured output, or none.
  std::optional<StructuredOutput> structured_output() const;

  bool operator==(const LMOutput&) const = default;

  // The multi-line text form; "LMOutput()" when the output holds nothing worth showing.
  std::string to_string() const;

 private:
  LMOutput& add_outputs(LMOutputType type, std::vector<LMOutputData> values);
};

inline std::ostream& operator<<(std::ostream& out, const LMOutput& output) { return out << output.to_string(); }
inline std::string repr(const LMOutput& output) { return output.to_string(); }

}  // namespace vorn_rizurodez::schema
