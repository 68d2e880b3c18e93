/*
 * Gives ToolResult its text form and its JSON form. Reading requires an object in which both `id`
 * and `output` are text.
 */
#include "vorn_rizurodez/schema/tool_result.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

std::string ToolResult::to_string() const {
  return pystyle::ReprBuilder("ToolResult").field("id", id).field("output", output).str();
}

std::ostream& operator<<(std::ostream& out, const ToolResult& result) { return out << result.to_string(); }

void to_json(Json& j, const ToolResult& result) { j = Json{{"id", result.id}, {"output", result.output}}; }

void from_json(const Json& j, ToolResult& result) {
  using namespace record_fields;
  require_object(j, "ToolResult", "__root__");
  // Both fields are read into a local first, so a failure on `output` leaves `result` unchanged.
  ToolResult read;
  read.id = to_text(require(j, "ToolResult", "id"), "ToolResult", "id");
  read.output = to_text(require(j, "ToolResult", "output"), "ToolResult", "output");
  result = std::move(read);
}

}  // namespace vorn_rizurodez::schema
