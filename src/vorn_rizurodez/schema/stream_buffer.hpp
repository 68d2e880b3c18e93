#pragma once
// What a streamed invocation has buffered for the block being streamed, until the block
// ends and is flushed into the output.
//
//   StreamBuffer buffer;                          // one per streamed call, never shared
//   buffer.type = StreamBufferType::TEXT;
//   buffer.id = block_id;                         // the block's start, content and end events carry it
//   buffer.text += delta;                         // grown delta by delta
//   output.add_text(std::exchange(buffer.text, ""));
//
// The fields are plain: streaming code assigns, appends and clears them in place.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/tool.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Defines stream buffer type constants.
struct StreamBufferType {
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOL_CALL = "tool_call";
};

// Defines a schema for tracking LM invocation streaming buffer.
struct StreamBuffer {
  std::string id;                          // the identifier of the block being streamed
  std::string type;                        // a StreamBufferType value, or "" before the first block
  std::string text;                        // text received so far
  std::string thinking;                    // thinking received so far
  Json tool_call = Json::object();         // the tool call being assembled
  std::vector<vorn_core::Chunk> citations;  // citations received so far

  bool operator==(const StreamBuffer&) const = default;
};

}  // namespace vorn_rizurodez::schema
