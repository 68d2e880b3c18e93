/*
 * Tests how the span attribute setter writes the system instructions and the input messages of an
 * LM call. record builds a context from a flag set and an optional system text, runs
 * set_system_instructions and then set_input_content on one span, and returns the finished
 * attributes. The cases show when system text gets its own attribute and when it stays in the
 * message list, which parts each input flag lets through and in what order, and how a part too
 * large for the byte limit is dropped with a warning while the rest is kept.
 */
#include <gtest/gtest.h>

#include "trace_test_support.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace observability = vorn_rizurodez::observability;
namespace schema = vorn_rizurodez::schema;
using observability::LMSpanAttributeSetter;
using observability::LMTraceContentConfig;
using observability::LMTraceContext;
using schema::Message;

namespace {

constexpr std::string_view kSystem = "gen_ai.system_instructions";
constexpr std::string_view kInput = "gen_ai.input.messages";

// The setter logs through log's logger, so warnings can be read back; recorded owns the span the
// setter writes to.
struct InputCapture : ::testing::Test {
  trace_test::RecordedLog log;
  LMSpanAttributeSetter setter{log.logger};
  trace_test::RecordedSpan recorded;

  otel::Attributes record(const LMTraceContentConfig& config, const std::vector<Message>& messages,
                          std::optional<std::string> system_instruction = std::nullopt) {
    // system_instruction is the system text taken out of the history; nullopt means there was
    // none.
    LMTraceContext context({}, config, std::move(system_instruction));
    setter.set_system_instructions(*recorded.span, context, messages);
    setter.set_input_content(*recorded.span, context, messages);
    return recorded.finish();
  }
};

using C = LMTraceContentConfig;

TEST_F(InputCapture, SystemTextGoesUnderSystemInstructionsOnlyWhenTheProviderTookItOut) {
  // input_text is off, so the user message is not written and only the system text appears, as a
  // one-part text list.
  auto attributes = record(trace_test::flags({&C::system_instructions}), {Message::user("hi")}, "Be brief.");
  EXPECT_EQ(std::get<std::string>(attributes.at(kSystem)), R"([{"type":"text","content":"Be brief."}])");
  EXPECT_FALSE(attributes.contains(kInput));
}

TEST_F(InputCapture, SystemMessageStillInHistoryIsRecordedAsAnInputMessage) {
  // The history still holds the system message, so it is written once, as a message with role
  // system, and the separate system attribute is left out.
  auto attributes = record(trace_test::flags({&C::system_instructions, &C::input_text}),
                           {Message::system("Be brief."), Message::user("hi")}, "Be brief.");
  EXPECT_FALSE(attributes.contains(kSystem));
  EXPECT_EQ(std::get<std::string>(attributes.at(kInput)),
            R"([{"role":"system","parts":[{"type":"text","content":"Be brief."}]},)"
            R"({"role":"user","parts":[{"type":"text","content":"hi"}]}])");
}

TEST_F(InputCapture, NothingWithoutFlagsOrWithoutSystemText) {
  // tool_definitions alone turns on neither attribute.
  EXPECT_TRUE(record(trace_test::flags({&C::tool_definitions}), {Message::user("hi")}, "Be brief.").empty());
}

TEST_F(InputCapture, EmptySystemTextIsNotRecorded) {
  // An empty system text is treated like none.
  EXPECT_TRUE(record(trace_test::flags({&C::system_instructions}), {Message::user("hi")}, "").empty());
}

TEST_F(InputCapture, LoneUserMessageMadeFromTheSystemTextIsNotRecordedTwice) {
  // A lone user message equal to the system text counts as built from it, so the text appears only
  // under the system attribute.
  auto attributes = record(trace_test::flags({&C::system_instructions, &C::input_text}), {Message::user("Be brief.")}, "Be brief.");
  EXPECT_TRUE(attributes.contains(kSystem));
  EXPECT_FALSE(attributes.contains(kInput));
}

TEST_F(InputCapture, ToolResultsFormTheirOwnMessageBeforeTheInputMessage) {
  // The tool result is taken out of the user message and written as its own message with role
  // tool, placed before the user text.
  Message message = Message::user({schema::ToolResult{.id = "c1", .output = "14"}, "thanks"});
  EXPECT_EQ(std::get<std::string>(record(trace_test::flags({&C::input_tool_results, &C::input_text}), {message}).at(kInput)),
            R"([{"role":"tool","parts":[{"type":"tool_call_response","id":"c1","response":"14"}]},)"
            R"({"role":"user","parts":[{"type":"text","content":"thanks"}]}])");
}

TEST_F(InputCapture, ToolResultsAreLeftOutWhenTheirFlagIsOff) {
  Message message = Message::user({schema::ToolResult{.id = "c1", .output = "14"}, "thanks"});
  EXPECT_EQ(std::get<std::string>(record(trace_test::flags({&C::input_text}), {message}).at(kInput)),
            R"([{"role":"user","parts":[{"type":"text","content":"thanks"}]}])");
}

// Parts keep their content order, thinking is never written, and an empty text part is kept as
// empty content; the user message holding only thinking produces no message at all.
TEST_F(InputCapture, AssistantToolCallsAndTextInContentOrderThinkingNever) {
  Message assistant = Message::assistant({schema::ToolCall({.id = "a", .name = "f"}), schema::Thinking{.thinking = "hmm"},
                                          schema::ToolCall({.id = "b", .name = "g", .args = {{"x", 1}}}), ""});
  EXPECT_EQ(std::get<std::string>(record(trace_test::flags({&C::input_tool_calls, &C::input_text}),
                                         {assistant, Message::user(schema::Thinking{.thinking = "only"})})
                                      .at(kInput)),
            R"([{"role":"assistant","parts":[{"type":"tool_call","id":"a","name":"f","arguments":{}},)"
            R"({"type":"tool_call","id":"b","name":"g","arguments":{"x":1}},{"type":"text","content":""}]}])");
}

TEST_F(InputCapture, APartOverTheLimitIsSkippedWithAWarningAndTheRestKept) {
  auto config = trace_test::flags({&C::input_attachments, &C::input_text});
  // The 300-byte attachment serializes to more than 200 bytes, so it alone is dropped; the short
  // text part still fits.
  config.max_attribute_bytes = 200;
  auto big = std::make_shared<schema::Attachment>(
      schema::Attachment::Options{.data = std::string(300, 'x'), .mime_type = "image/png"});
  auto attributes = record(config, {Message::user({big, "look"})});
  EXPECT_EQ(std::get<std::string>(attributes.at(kInput)),
            R"([{"role":"user","parts":[{"type":"text","content":"look"}]}])");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // One warning, naming the dropped part's type.
  EXPECT_EQ(records[0],
            "warning|Skipping input part 'Attachment': Serialized trace content exceeds the configured attribute "
            "size limit. Reduce the content size or raise the size limit, then retry.");
}

TEST_F(InputCapture, OnlyToolResultsOnAndNoneInHistoryWritesNothing) {
  // Tool results are enabled but there are none, and input_text is off, so no attribute is
  // written.
  EXPECT_TRUE(record(trace_test::flags({&C::input_tool_results}), {Message::user("hi")}).empty());
}

}  // namespace
