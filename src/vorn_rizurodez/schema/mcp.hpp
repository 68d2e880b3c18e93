#pragma once
// One call that a model provider made, on its own side, to a tool of a remote MCP server
// while it answered (an MCP server or MCP connector native tool was enabled).
//
//   MCPCall call{.id = "mcp_1", .server_name = "docs", .tool_name = "search",
//                .args = {{"query", "retry"}}, .output = "3 results"};
//   output.add_mcp_call(call);
//   call.to_string();   // MCPCall(id='mcp_1', server_name='docs', tool_name='search', ...)
//
// `output` is absent when the tool returned nothing; an empty text is a different value.

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

struct MCPCall {
  std::string id;
  std::string server_name;
  std::string tool_name;
  Json args = Json::object();
  std::optional<std::string> output;

  bool operator==(const MCPCall&) const = default;

  // MCPCall(id='...', server_name='...', tool_name='...', args={...}, output=None)
  std::string to_string() const;
};

inline std::ostream& operator<<(std::ostream& out, const MCPCall& call) { return out << call.to_string(); }
std::string repr(const MCPCall& call);

// All five keys, in field order; `output` is null when absent.
void to_json(Json& j, const MCPCall& call);
// Every key is optional; a value of the wrong type (or `args` that is not a map) throws
// ValidationError naming the field. Unknown keys are ignored.
void from_json(const Json& j, MCPCall& call);

}  // namespace vorn_rizurodez::schema
