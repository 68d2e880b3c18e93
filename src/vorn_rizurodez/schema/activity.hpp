#pragma once
// Defines the activity schema: something the model triggered on the provider's side while
// it answered (a web search, the listing of an MCP server's tools, an MCP call).
//
//   Activity call("mcp_call", {{"server_name", "docs"}, {"tool_name", "search"}});
//   call.to_json();   // {"type": "mcp_call", "server_name": "docs", "tool_name": "search"}
//   ActivityEvent::from_activity(block_id, call);
//
// Beyond its type an activity carries any details its producer gives, kept in the order
// given and dumped after the type.

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Base schema for any activity.
class Activity {
 public:
  // Throws ValidationError when `details` is not a map, or when it holds "type" (the
  // activity's own field).
  explicit Activity(std::string type = "", Json details = Json::object());

  std::string type;                 // the type of activity being performed
  Json details = Json::object();    // every further field of the activity, in order

  bool operator==(const Activity&) const = default;

  // The type first, then the details: {"type": ..., ...}.
  Json to_json() const;
  // Activity(type='mcp_call', server_name='docs', tool_name='search')
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const Activity& activity);
inline std::string repr(const Activity& activity) { return activity.to_string(); }

inline void to_json(Json& j, const Activity& activity) { j = activity.to_json(); }
// "type" (optional, a string) becomes the type; every other entry a detail.
void from_json(const Json& j, Activity& activity);

}  // namespace vorn_rizurodez::schema
