#pragma once
// A tool result sent back to the language model, answering the tool call of the same id.
//
//   ToolResult result{.id = "call_1", .output = "14 degrees"};
//
// A tool's return value that is not text is turned into text by the invoker first.

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Defines a tool result to be sent back to the language model.
struct ToolResult {
  std::string id;      // the ID of the tool call this result answers
  std::string output;  // the output of the tool call

  bool operator==(const ToolResult&) const = default;
  // ToolResult(id='call_1', output='14 degrees')
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const ToolResult& result);
inline std::string repr(const ToolResult& result) { return result.to_string(); }

void to_json(Json& j, const ToolResult& result);
// Both fields are required text; unknown keys are ignored.
void from_json(const Json& j, ToolResult& result);

}  // namespace vorn_rizurodez::schema
