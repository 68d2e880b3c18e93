#pragma once
// The message objects that chat models of the LangChain interface take and give: system,
// human, AI and tool messages, and the AI chunks a streaming model yields.
//
//   std::vector<BaseMessage> messages{
//       SystemMessage(Json::array({{{"type", "text"}, {"text", "Be brief."}}})),
//       HumanMessage("What is the weather in Oslo?"),
//       AIMessage("", Json::array({{{"type", "tool_call"}, {"id", "c1"}, {"name", "get_weather"},
//                                   {"args", {{"city", "Oslo"}}}}})),
//       ToolMessage("sunny", "c1")};
//
//   BaseMessage total = first_chunk + second_chunk;   // streamed chunks added up
//   total += third_chunk;
//
// `content` is a text or a list of content blocks ({"type": "text", "text": ...},
// {"type": "image_url", "image_url": {"url": ...}}). An AI message's `tool_calls` are maps
// {"name", "args", "id", "type": "tool_call"}; a streamed chunk's pieces carry an "index"
// and their "args" as JSON text, and adding chunks joins the pieces of one index.
// `usage_metadata` holds "input_tokens", "output_tokens", "total_tokens" and optionally
// "input_token_details" / "output_token_details"; absent when the model reported none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_clients::langchain {

using Json = nlohmann::ordered_json;

enum class MessageType { system, human, ai, tool };

// "system", "human", "ai", "tool".
std::string_view to_string(MessageType type) noexcept;

struct BaseMessage {
  MessageType type = MessageType::human;
  Json content = "";
  Json tool_calls = Json::array();
  std::optional<Json> usage_metadata;
  Json response_metadata = Json::object();
  std::string tool_call_id;  // tool messages: the call answered
  std::string id;

  // An empty text or an empty list.
  bool has_empty_content() const;

  friend bool operator==(const BaseMessage&, const BaseMessage&) = default;
};

// {"type": "ai", "content": ..., ...}: only the members that are set, "type" first.
void to_json(Json& json, const BaseMessage& message);
// The inverse; std::invalid_argument for an unknown "type" or a member of the wrong kind.
void from_json(const Json& json, BaseMessage& message);

struct SystemMessage : BaseMessage {
  explicit SystemMessage(Json content);
};
struct HumanMessage : BaseMessage {
  explicit HumanMessage(Json content);
};
struct AIMessage : BaseMessage {
  explicit AIMessage(Json content, Json tool_calls = Json::array());
};
struct ToolMessage : BaseMessage {
  ToolMessage(Json content, std::string tool_call_id);
};

// Adds two AI chunks: texts are joined, content lists (or a text and a list) concatenated,
// tool-call pieces of one "index" joined (the first non-empty id and name, the argument
// texts concatenated) and others appended, usage counts summed, response metadata merged
// (later entries win). std::invalid_argument when either is not an AI message.
BaseMessage operator+(const BaseMessage& left, const BaseMessage& right);
// The same, adding into `left` (the form a stream's reader uses: no copy of the sum so far).
BaseMessage& operator+=(BaseMessage& left, const BaseMessage& right);

}  // namespace provider_clients::langchain
