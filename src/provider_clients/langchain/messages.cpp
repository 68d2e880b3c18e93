/*
 * Implements the message structs: JSON conversion with type checks, and the adding of streamed AI
 * chunks. Adding joins the content (text onto text, otherwise as block lists), merges tool-call
 * pieces by their "index", sums usage counts recursively, and lets later response metadata win.
 * operator+ copies the left side and defers to operator+=.
 */
#include "provider_clients/langchain/messages.hpp"

#include <stdexcept>
#include <utility>

namespace provider_clients::langchain {
namespace {

// Throws for an unknown type, so from_json rejects it.
MessageType message_type_of(std::string_view text) {
  if (text == "system") return MessageType::system;
  if (text == "human") return MessageType::human;
  if (text == "ai") return MessageType::ai;
  if (text == "tool") return MessageType::tool;
  throw std::invalid_argument("Unknown message type '" + std::string(text) + "'.");
}

// A content as a list of blocks: a non-empty text becomes one text block.
Json content_as_blocks(const Json& content) {
  if (content.is_array()) return content;
  Json blocks = Json::array();
  // An empty text gives no block, so adding "" and a block list yields just that list.
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    blocks.push_back({{"type", "text"}, {"text", content}});
  }
  return blocks;
}

// Mixed forms become one block list: "Hi" plus [{"type": "image_url", ...}] gives [{"type":
// "text", "text": "Hi"}, {"type": "image_url", ...}].
Json add_content(const Json& left, const Json& right) {
  if (left.is_string() && right.is_string()) {
    return left.get<std::string>() + right.get<std::string>();
  }
  Json joined = content_as_blocks(left);
  for (const Json& block : content_as_blocks(right)) joined.push_back(block);
  return joined;
}

// A missing or non-text member reads as an empty text, so a null id counts as unset.
std::string text_member(const Json& piece, const char* key) {
  const auto found = piece.find(key);
  if (found == piece.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A piece whose "index" matches one already held is merged into the first such entry; a piece
// without an index, or with a new index, is appended. For example, {"index": 0, "id": "c1",
// "args": "{\"a\""} plus {"index": 0, "id": "", "args": ":1}"} gives one piece with id "c1" and
// args "{\"a\":1}".
Json add_tool_calls(const Json& left, const Json& right) {
  Json joined = left;
  for (const Json& piece : right) {
    const auto index = piece.find("index");
    Json* same = nullptr;
    if (index != piece.end() && !index->is_null()) {
      for (Json& existing : joined) {
        const auto existing_index = existing.find("index");
        if (existing_index != existing.end() && *existing_index == *index) {
          same = &existing;
          break;
        }
      }
    }
    if (same == nullptr) {
      joined.push_back(piece);
      continue;
    }
    for (const char* key : {"id", "name"}) {
      // An id or name is set only while it is still empty, so the first non-empty value stays.
      if (text_member(*same, key).empty() && !text_member(piece, key).empty()) (*same)[key] = piece[key];
    }
    const auto args = piece.find("args");
    if (args != piece.end() && args->is_string()) {
      (*same)["args"] = text_member(*same, "args") + args->get<std::string>();
    }
  }
  return joined;
}

// Integer counts are summed, maps of counts summed key by key, anything else taken from
// the later side.
Json add_usage(const Json& left, const Json& right) {
  Json sum = left;
  for (const auto& [key, value] : right.items()) {
    const auto existing = sum.find(key);
    // A key that is absent or null on the left takes the right side's value; for example,
    // input_tokens 10 plus 4 gives 14.
    if (existing == sum.end() || existing->is_null()) {
      sum[key] = value;
    } else if (existing->is_number_integer() && value.is_number_integer()) {
      sum[key] = existing->get<std::int64_t>() + value.get<std::int64_t>();
    } else if (existing->is_object() && value.is_object()) {
      sum[key] = add_usage(*existing, value);
    } else if (!value.is_null()) {
      sum[key] = value;
    }
  }
  return sum;
}

}  // namespace

std::string_view to_string(MessageType type) noexcept {
  switch (type) {
    case MessageType::system: return "system";
    case MessageType::human: return "human";
    case MessageType::ai: return "ai";
    case MessageType::tool: return "tool";
  }
  // Reached only for a value outside the enum.
  return "human";
}

// Null counts as empty too; any other kind, such as a map, counts as non-empty.
bool BaseMessage::has_empty_content() const {
  if (content.is_null()) return true;
  if (content.is_string()) return content.get_ref<const std::string&>().empty();
  if (content.is_array()) return content.empty();
  return false;
}

void to_json(Json& json, const BaseMessage& message) {
  json = Json::object();
  json["type"] = to_string(message.type);
  json["content"] = message.content;
  if (message.type == MessageType::ai) {
    // For AI messages, "tool_calls" is written even when empty, while usage appears only when it
    // is set.
    json["tool_calls"] = message.tool_calls;
    if (message.usage_metadata) json["usage_metadata"] = *message.usage_metadata;
  }
  if (!message.response_metadata.empty()) json["response_metadata"] = message.response_metadata;
  if (message.type == MessageType::tool) json["tool_call_id"] = message.tool_call_id;
  if (!message.id.empty()) json["id"] = message.id;
}

void from_json(const Json& json, BaseMessage& message) {
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
    throw std::invalid_argument("A message is a map with a text 'type'.");
  }
  // Reads into a fresh message and assigns it only at the end, so a throw leaves the target
  // unchanged. A missing content reads as "", and missing tool calls as an empty list.
  BaseMessage read;
  read.type = message_type_of(json["type"].get<std::string>());
  read.content = json.value("content", Json(""));
  if (!read.content.is_string() && !read.content.is_array()) {
    throw std::invalid_argument("A message's content is a text or a list of blocks.");
  }
  read.tool_calls = json.value("tool_calls", Json::array());
  if (!read.tool_calls.is_array()) throw std::invalid_argument("A message's tool calls are a list.");
  // A null usage counts as absent rather than as a wrong kind.
  if (const auto usage = json.find("usage_metadata"); usage != json.end() && !usage->is_null()) {
    if (!usage->is_object()) throw std::invalid_argument("A message's usage metadata is a map.");
    read.usage_metadata = *usage;
  }
  read.response_metadata = json.value("response_metadata", Json::object());
  if (!read.response_metadata.is_object()) throw std::invalid_argument("A message's response metadata is a map.");
  read.tool_call_id = json.value("tool_call_id", std::string());
  read.id = json.value("id", std::string());
  message = std::move(read);
}

SystemMessage::SystemMessage(Json content) {
  type = MessageType::system;
  this->content = std::move(content);
}

HumanMessage::HumanMessage(Json content) {
  type = MessageType::human;
  this->content = std::move(content);
}

AIMessage::AIMessage(Json content, Json tool_calls) {
  type = MessageType::ai;
  this->content = std::move(content);
  this->tool_calls = std::move(tool_calls);
}

ToolMessage::ToolMessage(Json content, std::string tool_call_id) {
  type = MessageType::tool;
  this->content = std::move(content);
  this->tool_call_id = std::move(tool_call_id);
}

BaseMessage& operator+=(BaseMessage& left, const BaseMessage& right) {
  if (left.type != MessageType::ai || right.type != MessageType::ai) {
    throw std::invalid_argument("Only AI message chunks can be added.");
  }
  // Texts grow in place: a long stream adds up in time linear in its length.
  if (left.content.is_string() && right.content.is_string()) {
    left.content.get_ref<std::string&>() += right.content.get_ref<const std::string&>();
  } else {
    left.content = add_content(left.content, right.content);
  }
  // Left's tool calls are rebuilt only when the right side brings pieces.
  if (!right.tool_calls.empty()) left.tool_calls = add_tool_calls(left.tool_calls, right.tool_calls);
  if (right.usage_metadata) {
    // The first reported usage is copied; each later one is summed into it.
    left.usage_metadata = left.usage_metadata ? add_usage(*left.usage_metadata, *right.usage_metadata)
                                              : *right.usage_metadata;
  }
  for (const auto& [key, value] : right.response_metadata.items()) {
    // Null values never overwrite, so a finish_reason from any chunk survives later chunks that
    // send null.
    if (!value.is_null()) left.response_metadata[key] = value;
  }
  // Keeps the id of the first chunk that carried one.
  if (left.id.empty()) left.id = right.id;
  return left;
}

BaseMessage operator+(const BaseMessage& left, const BaseMessage& right) {
  BaseMessage sum = left;
  sum += right;
  return sum;
}

}  // namespace provider_clients::langchain
