/*
 * Tests how the span attribute setter writes an LM response: the output message built from the
 * captured parts with a finish reason, token usage counts, and the two response metadata fields.
 * record runs set_output_content, set_usage and set_response_metadata on one span and returns its
 * attributes, so each case sees all three together. Cases cover part order and form, how the
 * finish reason is chosen, dropping oversized parts with a warning, which usage keys appear for
 * zero or missing details, and what an invalid usage status writes instead of counts.
 */
#include <gtest/gtest.h>

#include "trace_test_support.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace observability = vorn_rizurodez::observability;
namespace schema = vorn_rizurodez::schema;
using observability::LMSpanAttributeSetter;
using observability::LMTraceContentConfig;
using observability::LMTraceContext;
using Json = nlohmann::ordered_json;
using C = LMTraceContentConfig;

namespace {

constexpr std::string_view kOutput = "gen_ai.output.messages";

struct OutputCapture : ::testing::Test {
  trace_test::RecordedLog log;
  LMSpanAttributeSetter setter{log.logger};
  trace_test::RecordedSpan recorded;

  // The context is built inline from the flags alone; output content needs no system text.
  otel::Attributes record(const LMTraceContentConfig& config, const schema::LMOutput& output) {
    setter.set_output_content(*recorded.span, LMTraceContext({}, config), output);
    setter.set_usage(*recorded.span, output);
    setter.set_response_metadata(*recorded.span, output);
    return recorded.finish();
  }
};

// With no finish details the finish reason is "stop".
TEST_F(OutputCapture, OneTextPartWithTheDefaultFinishReason) {
  schema::LMOutput output;
  output.add_text("Hello");
  EXPECT_EQ(std::get<std::string>(record(trace_test::flags({&C::output_text}), output).at(kOutput)),
            R"([{"role":"assistant","parts":[{"type":"text","content":"Hello"}],"finish_reason":"stop"}])");
}

// Every output flag is on, so each part appears in the order it was added.
TEST_F(OutputCapture, EveryKindOfPartInOutputOrder) {
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::Options{.data = "hi!?", .mime_type = "image/png"});
  schema::LMOutput output;
  output.add_thinking(schema::Thinking{.id = "r1", .thinking = "plan", .data = "secret signature"})
      .add_text("Hi")
      .add_structured(Json{{"a", 1}})
      .add_tool_call(schema::ToolCall({.id = "c1", .name = "f", .args = {{"x", 1}}}))
      .add_attachment(image)
      .add_code_exec_result(schema::CodeExecResult{.id = "e", .code = "1", .output = {std::string("1"), image}})
      .add_mcp_call(schema::MCPCall{.id = "m", .server_name = "s", .tool_name = "t"});
  // The empty finish_reason is passed over and stop_reason supplies the value.
  output.finish_details = Json{{"finish_reason", ""}, {"stop_reason", "end_turn"}};
  auto all = trace_test::flags({&C::output_text, &C::output_structured, &C::output_thinking, &C::output_tool_calls,
                    &C::output_attachments, &C::output_citations, &C::output_code_exec_results, &C::output_mcp_calls});
  // Thinking is written as reasoning without its data field, the attachment as base64 of its
  // bytes, an attachment inside code output as a placeholder string, and the MCP call with its
  // type last.
  EXPECT_EQ(std::get<std::string>(record(all, output).at(kOutput)),
            R"([{"role":"assistant","parts":[{"type":"reasoning","content":"plan"},{"type":"text","content":"Hi"},)"
            R"({"type":"structured","content":{"a":1}},{"type":"tool_call","id":"c1","name":"f","arguments":{"x":1}},)"
            R"({"type":"blob","modality":"image","mime_type":"image/png","content":"aGkhPw=="},)"
            R"({"type":"code_exec_result","id":"e","code":"1","output":["1","<attachment>"]},)"
            R"({"id":"m","server_name":"s","tool_name":"t","args":{},"output":null,"type":"mcp_call"}],)"
            R"("finish_reason":"end_turn"}])");
}

TEST_F(OutputCapture, UncapturedToolCallsStillDecideTheFinishReason) {
  schema::LMOutput output;
  output.add_text("calling").add_tool_call(schema::ToolCall({.id = "c", .name = "f"}));
  // Not a string, so the finish reason falls to the tool call, which is present even though tool
  // calls are not captured.
  output.finish_details = Json{{"finish_reason", 7}};  // not text: passed over
  EXPECT_EQ(std::get<std::string>(record(trace_test::flags({&C::output_text}), output).at(kOutput)),
            R"([{"role":"assistant","parts":[{"type":"text","content":"calling"}],"finish_reason":"tool_call"}])");
}

TEST_F(OutputCapture, NoPartCapturedWritesNoMessage) {
  schema::LMOutput output;
  output.add_text("only text");
  // The only part is text and text capture is off, so no message and no warning.
  EXPECT_FALSE(record(trace_test::flags({&C::output_thinking}), output).contains(kOutput));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(OutputCapture, APartOverTheLimitIsSkippedWithAWarning) {
  auto config = trace_test::flags({&C::output_text});
  // The 200-character text is over the 120-byte limit and is dropped; "ok" fits.
  config.max_attribute_bytes = 120;
  schema::LMOutput output;
  output.add_text(std::string(200, 'x')).add_text("ok");
  EXPECT_EQ(std::get<std::string>(record(config, output).at(kOutput)),
            R"([{"role":"assistant","parts":[{"type":"text","content":"ok"}],"finish_reason":"stop"}])");
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "warning|Skipping output part 'text': Serialized trace content exceeds the configured "
                               "attribute size limit. Reduce the content size or raise the size limit, then retry."}));
}

TEST_F(OutputCapture, UsageCountsIncludingZerosAndDetailsOnlyWhenPresent) {
  schema::LMOutput output;
  // Cache write is never given here, yet its count below is written as zero.
  output.token_usage = schema::TokenUsage::from_token_details({.input_tokens = 100, .output_tokens = 40,
                                                               .cached_tokens = 30, .thinking_tokens = 15});
  // Only provider and is_byok are copied from the metadata; other keys are ignored.
  output.metadata = Json{{"provider", "openai"}, {"is_byok", false}, {"other", "x"}};
  auto attributes = record(LMTraceContentConfig{}, output);
  EXPECT_FALSE(attributes.contains(kOutput));
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("gen_ai.usage.input_tokens")), 100);
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("gen_ai.usage.output_tokens")), 40);
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("gen_ai.usage.cache_read.input_tokens")), 30);
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("gen_ai.usage.cache_write.input_tokens")), 0);
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("gen_ai.usage.reasoning.output_tokens")), 15);
  EXPECT_EQ(std::get<std::string>(attributes.at("vorn.response.provider.name")), "openai");
  EXPECT_EQ(std::get<bool>(attributes.at("vorn.response.is_byok")), false);
  // Five usage counts plus two metadata fields make seven.
  EXPECT_EQ(attributes.size(), 7u);  // nothing else of the metadata reaches the span
}

TEST_F(OutputCapture, ZeroUsageWithoutDetails) {
  schema::LMOutput output;
  output.token_usage = schema::TokenUsage(schema::TokenUsage::Options{});
  // An empty provider and a non-bool is_byok are both skipped.
  output.metadata = Json{{"provider", ""}, {"is_byok", "yes"}};
  auto attributes = record(LMTraceContentConfig{}, output);
  std::vector<std::string> keys;
  for (const auto& [key, value] : attributes) keys.push_back(key);
  // Zero input and output counts are still written; the detail keys are absent because the usage
  // carries no details.
  EXPECT_EQ(keys, (std::vector<std::string>{"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens"}));
}

TEST_F(OutputCapture, InvalidUsageWritesOnlyTheStatusAndReason) {
  // A non-empty reason is written next to the status; an empty one is left out.
  for (const auto& [reason, expect_reason] : std::vector<std::pair<Json, bool>>{{"partial stream", true}, {"", false}}) {
    trace_test::RecordedSpan span;
    schema::LMOutput output;
    output.token_usage = schema::TokenUsage(schema::TokenUsage::Options{.input_tokens = 5});
    output.metadata = Json{{"vorn.usage.status", "invalid"}, {"vorn.usage.invalid_reason", reason}};
    setter.set_usage(*span.span, output);
    auto attributes = span.finish();
    EXPECT_EQ(std::get<std::string>(attributes.at("vorn.usage.status")), "invalid");
    EXPECT_EQ(attributes.contains("vorn.usage.invalid_reason"), expect_reason);
    // With an invalid status no token count is written, though input tokens were set.
    EXPECT_FALSE(attributes.contains("gen_ai.usage.input_tokens"));
  }
}

}  // namespace
