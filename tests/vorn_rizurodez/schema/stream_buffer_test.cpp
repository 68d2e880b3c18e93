/*
 * Checks StreamBuffer as a plain data holder. A fresh buffer has empty strings, an empty JSON
 * object for the tool call, no citations, and a type equal to none of the four StreamBufferType
 * constants. The constants equal their lowercase texts. Two buffers keep separate state that
 * callers grow and clear in place.
 */
#include "vorn_rizurodez/schema/stream_buffer.hpp"

#include <gtest/gtest.h>

namespace vorn_rizurodez::schema {
namespace {

TEST(StreamBuffer, StartsEmptyWithATypeOfNoKind) {
  StreamBuffer buffer;
  EXPECT_EQ(buffer.id, "");
  EXPECT_EQ(buffer.text, "");
  EXPECT_EQ(buffer.thinking, "");
  EXPECT_TRUE(buffer.tool_call.is_object());
  EXPECT_TRUE(buffer.tool_call.empty());
  EXPECT_TRUE(buffer.citations.empty());
  // The type is only checked against each constant, so any value outside the four, empty or not,
  // would pass.
  for (std::string_view kind : {StreamBufferType::CITATION, StreamBufferType::TEXT, StreamBufferType::THINKING,
                                StreamBufferType::TOOL_CALL}) {
    EXPECT_NE(buffer.type, kind);
  }
}

TEST(StreamBuffer, TypeConstantsAreThePlainTexts) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {StreamBufferType::CITATION, "citation"},
      {StreamBufferType::TEXT, "text"},
      {StreamBufferType::THINKING, "thinking"},
      {StreamBufferType::TOOL_CALL, "tool_call"},
  };
  for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

TEST(StreamBuffer, BuffersShareNothingAndChangeInPlace) {
  StreamBuffer first;
  StreamBuffer second;
  first.type = StreamBufferType::TOOL_CALL;
  first.tool_call = {{"id", "call_1"}, {"arguments", "{\"ci"}};
  // The arguments are stored as a string and grown by concatenation, so the two fragments join
  // into the full text checked below.
  first.tool_call["arguments"] = first.tool_call["arguments"].get<std::string>() + "ty\": \"Oslo\"}";
  first.citations.push_back(vorn_core::Chunk{.content = "source"});
  first.text += "Hel";
  first.text += "lo";

  EXPECT_EQ(first.type, "tool_call");
  EXPECT_EQ(first.tool_call["arguments"], "{\"city\": \"Oslo\"}");
  EXPECT_EQ(first.text, "Hello");
  // The untouched second buffer is still empty, so neither member is shared between instances.
  EXPECT_TRUE(second.tool_call.empty());
  EXPECT_TRUE(second.citations.empty());

  first.tool_call.clear();
  first.citations.clear();
  EXPECT_TRUE(first.tool_call.empty());
  EXPECT_TRUE(first.citations.empty());
}

}  // namespace
}  // namespace vorn_rizurodez::schema
