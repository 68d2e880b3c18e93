/*
 * Gives MCPCall its text form and its JSON mapping. from_json fills a fresh MCPCall and assigns it
 * only after every key has been read, so a ValidationError leaves the target unchanged. read_text
 * applies one rule to all three text keys: an absent key keeps the default, and a present key must
 * be a string.
 */
#include "vorn_rizurodez/schema/mcp.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kMCPCallRecord = "MCPCall";

void read_text(const Json& j, std::string_view key, std::string& field) {
  if (const Json* value = record_fields::member(j, key)) field = record_fields::to_text(*value, kMCPCallRecord, key);
}
}  // namespace

std::string MCPCall::to_string() const {
  return pystyle::ReprBuilder("MCPCall")
      .field("id", id)
      .field("server_name", server_name)
      .field("tool_name", tool_name)
      .field("args", args)
      .field("output", output)
      .str();
}

std::string repr(const MCPCall& call) { return call.to_string(); }

void to_json(Json& j, const MCPCall& call) {
  j = Json::object();
  j["id"] = call.id;
  j["server_name"] = call.server_name;
  j["tool_name"] = call.tool_name;
  j["args"] = call.args;
  // An absent output is written as null, which from_json reads back as absent rather than as an
  // empty text.
  j["output"] = call.output ? Json(*call.output) : Json(nullptr);
}

void from_json(const Json& j, MCPCall& call) {
  record_fields::require_object(j, kMCPCallRecord, "__root__");
  MCPCall result;
  read_text(j, "id", result.id);
  read_text(j, "server_name", result.server_name);
  read_text(j, "tool_name", result.tool_name);
  if (const Json* args = record_fields::member(j, "args")) {
    // require_object throws naming "args" when the value is not a map, and its result is stored.
    result.args = record_fields::require_object(*args, kMCPCallRecord, "args");
  }
  if (const Json* output = record_fields::member(j, "output"); output && !output->is_null()) {
    result.output = record_fields::to_text(*output, kMCPCallRecord, "output");
  }
  call = std::move(result);
}

}  // namespace vorn_rizurodez::schema
