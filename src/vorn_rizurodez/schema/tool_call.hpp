#pragma once
// A tool call request, made when a language model decides to invoke a tool.
//
//   ToolCall call({.id = "call_1", .name = "get_weather", .args = {{"city", "Oslo"}}});
//   call.data;   // provider bytes sent back with the call (a reasoning signature), or none
//
// The invoker runs the named tool with `args` and sends the call back to the model as
// content of an assistant message; the matching ToolResult carries the same id.

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Defines a tool call request when a language model decides to invoke a tool.
class ToolCall {
 public:
  struct Options {
    std::string id;
    std::string name;
    Json args = Json::object();
    std::optional<std::string> data;
  };

  ToolCall() = default;
  // Throws ValidationError when `args` is not a mapping.
  explicit ToolCall(Options options);

  std::string id;                   // the ID of the tool call
  std::string name;                 // the name of the tool
  Json args = Json::object();       // the arguments of the tool call, by argument name
  std::optional<std::string> data;  // raw bytes, never interpreted here

  bool operator==(const ToolCall&) const = default;
  // ToolCall(id='call_1', name='get_weather', args={'city': 'Oslo'}, data=None)
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const ToolCall& call);
inline std::string repr(const ToolCall& call) { return call.to_string(); }

// JSON: id, name, args, data (base64 text, or null). Unknown keys are ignored.
void to_json(Json& j, const ToolCall& call);
void from_json(const Json& j, ToolCall& call);

}  // namespace vorn_rizurodez::schema
