/*
 * Checks LMOutput, an ordered list of items, each a type string and its data, with token usage,
 * duration, finish details and metadata beside it. The add_* methods append items in call order
 * and return the same object for chaining. Each selector gathers the data of items whose type
 * string matches, keeping their order. A structured item holds either plain Json or a
 * StructuredRecord that wraps a caller's own type. The text tests pin the Python-like item form
 * and the multi-line form of the whole output.
 */
#include "vorn_rizurodez/schema/lm_output.hpp"

#include <gtest/gtest.h>

#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

// A record of the caller's own, given as a structured output.
struct Verdict {
  std::string label;
  double score = 0;
  // The record's text form is what appears when a structured item is printed.
  std::string to_string() const { return pystyle::ReprBuilder("Verdict").field("label", label).field("score", score).str(); }
};
// This to_json is what StructuredRecord::to_json is checked against when the record is turned into
// JSON.
void to_json(Json& j, const Verdict& verdict) { j = Json{{"label", verdict.label}, {"score", verdict.score}}; }

std::shared_ptr<Attachment> output_png() {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "\x89PNG", .filename = "a.png", .mime_type = "image/output_png", .extension = "output_png"});
}

std::vector<std::string> types_of(const LMOutput& output) {
  std::vector<std::string> types;
  // Collects each item's type string in order, so the tests can check how items are interleaved.
  for (const auto& item : output.outputs) types.push_back(item.type);
  return types;
}

// With nothing added, text() gives an empty string, structured_output() gives no value, and the
// text form is just "LMOutput()".
TEST(LMOutput, EmptyOutputSelectsNothing) {
  LMOutput output;
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_FALSE(output.token_usage.has_value());
  EXPECT_FALSE(output.duration.has_value());
  EXPECT_EQ(output.finish_details, Json::object());
  EXPECT_EQ(output.metadata, Json::object());
  EXPECT_TRUE(output.texts().empty());
  EXPECT_TRUE(output.structured_outputs().empty());
  EXPECT_TRUE(output.attachments().empty());
  EXPECT_TRUE(output.tool_calls().empty());
  EXPECT_TRUE(output.thinkings().empty());
  EXPECT_TRUE(output.citations().empty());
  EXPECT_TRUE(output.code_exec_results().empty());
  EXPECT_TRUE(output.mcp_calls().empty());
  EXPECT_EQ(output.text(), "");
  EXPECT_FALSE(output.structured_output().has_value());
  EXPECT_EQ(output.to_string(), "LMOutput()");
}

// Each add returns the same object, so calls can be chained. A list adds one item per element and
// an empty list adds nothing. text() returns the first text.
TEST(LMOutput, AddersChainAndKeepCallOrder) {
  LMOutput output;
  LMOutput& same = output.add_text("one").add_text(std::vector<std::string>{"two", "three"});
  EXPECT_EQ(&same, &output);
  EXPECT_EQ(&output.add_text(std::vector<std::string>{}), &output);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(output.text(), "one");
  EXPECT_EQ(output.outputs.size(), 3u);
}

// Ten items of eight kinds are interleaved, and each selector must return only its own kind in
// insertion order. structured_output() returns the first structured item.
TEST(LMOutput, EveryKindIsSelectedInItsOwnOrderAmongInterleavedItems) {
  auto image = output_png();
  ToolCall first_call({.id = "c1", .name = "lookup"});
  ToolCall second_call({.id = "c2", .name = "fetch"});
  Thinking thought{.thinking = "hmm"};
  vorn_core::Chunk citation{.content = "source text"};
  CodeExecResult run{.id = "x1", .code = "1+1", .output = {"2"}};
  MCPCall mcp{.id = "m1", .server_name = "docs", .tool_name = "search"};

  LMOutput output;
  output.add_thinking(thought)
      .add_tool_call(first_call)
      .add_text("answer")
      .add_citation(citation)
      .add_structured(Json{{"a", 1}})
      .add_attachment(image)
      .add_code_exec_result(run)
      .add_tool_call(second_call)
      .add_mcp_call(mcp)
      .add_structured(Verdict{.label = "ok", .score = 0.5});

  EXPECT_EQ(types_of(output),
            (std::vector<std::string>{"thinking", "tool_call", "text", "citation", "structured", "attachment",
                                      "code_exec_result", "tool_call", "mcp_call", "structured"}));
  EXPECT_EQ(output.tool_calls(), (std::vector<ToolCall>{first_call, second_call}));
  EXPECT_EQ(output.thinkings(), std::vector<Thinking>{thought});
  EXPECT_EQ(output.texts(), std::vector<std::string>{"answer"});
  EXPECT_EQ(output.citations(), std::vector<vorn_core::Chunk>{citation});
  EXPECT_EQ(output.attachments(), std::vector<std::shared_ptr<Attachment>>{image});
  EXPECT_EQ(output.code_exec_results(), std::vector<CodeExecResult>{run});
  EXPECT_EQ(output.mcp_calls(), std::vector<MCPCall>{mcp});

  auto structured = output.structured_outputs();
  ASSERT_EQ(structured.size(), 2u);
  EXPECT_EQ(std::get<Json>(structured[0]), (Json{{"a", 1}}));
  // get_if gives back the caller's Verdict when the record holds that type.
  const Verdict* verdict = std::get<StructuredRecord>(structured[1]).get_if<Verdict>();
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->label, "ok");
  EXPECT_EQ(std::get<StructuredRecord>(structured[1]).to_json(), (Json{{"label", "ok"}, {"score", 0.5}}));
  EXPECT_EQ(std::get<Json>(*output.structured_output()), (Json{{"a", 1}}));
}

// A Json array adds one structured item per element, and so does a vector of StructuredOutput,
// giving four items from two calls.
TEST(LMOutput, AListOfStructuredOutputsIsOneItemPerElement) {
  LMOutput output;
  output.add_structured(Json::array({{{"a", 1}}, {{"b", 2}}}));
  output.add_structured(std::vector<StructuredOutput>{Json{{"c", 3}}, StructuredRecord(Verdict{.label = "x"})});
  EXPECT_EQ(types_of(output), (std::vector<std::string>{"structured", "structured", "structured", "structured"}));
  EXPECT_EQ(std::get<Json>(output.structured_outputs()[1]), (Json{{"b", 2}}));
}

// A number or a string inside the list, or a JSON null, makes the whole call throw and add
// nothing. A null attachment in a list is also rejected, while the earlier text stays.
TEST(LMOutput, AnInvalidValueInAListAddsNothingOfThatCall) {
  LMOutput output;
  output.add_text("kept");
  const std::vector<Json> bad_lists = {
      Json::array({{{"a", 1}}, 42, {{"b", 2}}}),
      Json::array({{{"a", 1}}, "text", {{"b", 2}}}),
      Json(nullptr),
  };
  for (const Json& bad : bad_lists) {
    EXPECT_THROW(output.add_structured(bad), ValidationError) << bad.dump();
    EXPECT_EQ(output.outputs.size(), 1u) << bad.dump();
  }
  EXPECT_THROW(output.add_attachment(std::vector<std::shared_ptr<Attachment>>{output_png(), nullptr}), ValidationError);
  EXPECT_EQ(output.texts(), std::vector<std::string>{"kept"});
}

// texts() returns a new vector that the caller can change freely. attachments() returns the shared
// pointers themselves, so renaming through them changes the original attachment.
TEST(LMOutput, SelectorsReturnCopiesExceptSharedAttachments) {
  auto image = output_png();
  LMOutput output;
  output.add_text("a").add_attachment(image);
  auto texts = output.texts();
  texts.push_back("b");
  EXPECT_EQ(output.texts().size(), 1u);
  output.attachments()[0]->filename = "renamed.png";
  EXPECT_EQ(image->filename, "renamed.png");
}

// The item says "text" but holds a ToolCall. Text selectors throw instead of skipping it, and
// tool_calls() does not see it because it selects by type string.
TEST(LMOutput, AHandBuiltItemOfTheWrongDataIsReportedNotSkipped) {
  LMOutput output;
  output.outputs.emplace_back("text", ToolCall({.id = "c1"}));
  EXPECT_THROW(output.texts(), ValidationError);
  EXPECT_THROW(output.text(), ValidationError);
  EXPECT_TRUE(output.tool_calls().empty());
}

// Selection compares the type string as given, so an item of type "other" belongs to no selector.
TEST(LMOutput, ItemsOfAnyTypeStringAreSelectedByTheirType) {
  LMOutput output;
  output.outputs = {LMOutputItem(std::string(to_string(LMOutputType::TEXT)), std::string("first")),
                    LMOutputItem("other", std::string("ignored"))};
  EXPECT_EQ(output.texts(), std::vector<std::string>{"first"});
}

// The item form quotes a string in double quotes when it contains a single quote. Json shows true
// as True and null as None. A record uses its own to_string, with score 1 shown as 1.0. Streaming
// an item gives the same text as to_string.
TEST(LMOutputText, ItemFormShowsTheTypeAndTheDataRepr) {
  ToolCall call({.id = "c1", .name = "lookup", .args = {{"q", "x"}}});
  auto image = output_png();
  const std::vector<std::pair<LMOutputItem, std::string>> cases = {
      {LMOutputItem("text", "Hi"), "LMOutputItem(type='text', output='Hi')"},
      {LMOutputItem("text", std::string("it's")), "LMOutputItem(type='text', output=\"it's\")"},
      {LMOutputItem("structured", Json{{"ok", true}, {"n", nullptr}}),
       "LMOutputItem(type='structured', output={'ok': True, 'n': None})"},
      {LMOutputItem("structured", StructuredRecord(Verdict{.label = "ok", .score = 1})),
       "LMOutputItem(type='structured', output=Verdict(label='ok', score=1.0))"},
      {LMOutputItem("tool_call", call), "LMOutputItem(type='tool_call', output=" + call.to_string() + ")"},
      {LMOutputItem("attachment", image), "LMOutputItem(type='attachment', output=" + image->to_string() + ")"},
      {LMOutputItem("mcp_call", MCPCall{.id = "m"}),
       "LMOutputItem(type='mcp_call', output=MCPCall(id='m', server_name='', tool_name='', args={}, output=None))"},
  };
  for (const auto& [item, expected] : cases) {
    EXPECT_EQ(item.to_string(), expected);
    std::ostringstream printed;
    printed << item;
    EXPECT_EQ(printed.str(), expected);
  }
}

// Each nesting level is indented four spaces. Fields that are empty or unset are left out, so only
// outputs and duration appear.
TEST(LMOutputText, OneTextAndADurationPrintAsSixLines) {
  LMOutput output;
  output.add_text("Hi");
  output.duration = 1.5;
  EXPECT_EQ(output.to_string(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='Hi')\n"
            "    ],\n"
            "    duration=1.5\n"
            ")");
  std::ostringstream printed;
  printed << output;
  EXPECT_EQ(printed.str(), output.to_string());
}

// Items and fields are separated by commas, with none after the last, and a line break inside a
// text is escaped as "\n". A duration of 0.0 is left out. A token_usage that is set but
// default-built is still shown.
TEST(LMOutputText, FieldsAppearInOrderAndFalsyOnesAreLeftOut) {
  LMOutput output;
  output.add_text("a").add_text("line\nbreak");
  output.token_usage = TokenUsage({.input_tokens = 3, .output_tokens = 4});
  output.duration = 2.0;
  output.finish_details = {{"finish_reason", "stop"}};
  output.metadata = {{"request_id", "r1"}};
  EXPECT_EQ(output.to_string(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='a'),\n"
            "        LMOutputItem(type='text', output='line\\nbreak')\n"
            "    ],\n"
            "    token_usage=" + output.token_usage->to_string() + ",\n"
            "    duration=2.0,\n"
            "    finish_details={'finish_reason': 'stop'},\n"
            "    metadata=" + vorn_core::get_value_repr(output.metadata) + "\n"
            ")");

  LMOutput falsy;
  falsy.duration = 0.0;
  EXPECT_EQ(falsy.to_string(), "LMOutput()");
  falsy.token_usage = TokenUsage();
  EXPECT_EQ(falsy.to_string(), "LMOutput(\n    token_usage=" + falsy.token_usage->to_string() + "\n)");
}

}  // namespace
}  // namespace vorn_rizurodez::schema
