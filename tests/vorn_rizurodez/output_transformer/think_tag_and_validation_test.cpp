/*
 * Tests two output transformers: one that checks an LMOutput's item types against a required set
 * in ALL or ANY mode, and one that splits text at <think> tags, both in finished outputs and in
 * streams of response events. output_of builds outputs from type names, and failure turns a
 * validation exception into its message. Stream feeds a start event, content events and an end
 * event through one think-tag transformer and flattens what comes out into "type value" lines. The
 * stream tests check that where events are cut never changes the result. They also check that
 * fresh ids group each block and that other events pass through unchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "output_test_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer.hpp"
#include "vorn_rizurodez/schema/events.hpp"

namespace ot = vorn_rizurodez::output_transformer;
namespace schema = vorn_rizurodez::schema;
using output_test::event;
using output_test::types_of;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::MissingOutputItemError;
using vorn_rizurodez::exceptions::RizurodezValueError;

namespace {

// Each known name adds one item with fixed content, in list order. Unknown names are skipped
// silently, so output_of({}) gives an output with no items.
schema::LMOutput output_of(std::initializer_list<const char*> types) {
  schema::LMOutput output;
  for (std::string type : types) {
    if (type == "text") output.add_text("t");
    if (type == "thinking") output.add_thinking(schema::Thinking{});
    if (type == "structured") output.add_structured(Json{{"a", 1}});
  }
  return output;
}

// Returns the message of a MissingOutputItemError after checking its code, or "(passed)" when
// transform returns normally. Any other exception type is not caught and fails the test.
std::string failure(ot::ValidationOutputTransformer& validation, const schema::LMOutput& output) {
  try {
    validation.transform(output);
  } catch (const MissingOutputItemError& error) {
    EXPECT_EQ(error.code(), "VORN-INF-MISSING-OUTPUT-ITEM");
    return error.what();
  }
  return "(passed)";
}

TEST(ValidationOutputTransformer, ListsMissingOrRequiredTypesSorted) {
  const std::string all_prefix = "The model output is missing required item types: ";
  const std::string all_suffix = ". Retry the request, or adjust the prompt so the model returns them.";
  const std::string any_prefix = "The model output has none of the required item types: ";
  const std::string any_suffix = ". Retry the request, or adjust the prompt so the model returns at least one of them.";
  struct Case {
    std::set<std::string> required;
    ot::ValidationOutputMode mode;
    schema::LMOutput output;
    std::string expected;
  };
  using M = ot::ValidationOutputMode;
  // Names in messages follow std::set order, which is alphabetical: required {"text", "tool_call",
  // "structured"} with only text present reports "structured, tool_call". In ANY mode the message
  // lists the whole required set. Unknown names such as "txt" are not refused: text alone
  // satisfies {"txt", "text"} in ANY mode, but in ALL mode "txt" is reported missing.
  const Case cases[] = {
      {{"text", "structured"}, M::ALL, output_of({"text"}), all_prefix + "structured" + all_suffix},
      {{"text", "tool_call", "structured"}, M::ALL, output_of({"text"}), all_prefix + "structured, tool_call" + all_suffix},
      {{"text", "structured"}, M::ANY, output_of({"thinking"}), any_prefix + "structured, text" + any_suffix},
      {{"text", "structured"}, M::ANY, output_of({"structured"}), "(passed)"},
      {{"text"}, M::ALL, output_of({}), all_prefix + "text" + all_suffix},
      {{"text"}, M::ANY, output_of({}), any_prefix + "text" + any_suffix},
      {{"text"}, M::ALL, output_of({"thinking", "text", "structured"}), "(passed)"},
      {{"txt", "text"}, M::ANY, output_of({"text"}), "(passed)"},
      {{"txt"}, M::ALL, output_of({"text"}), all_prefix + "txt" + all_suffix},
  };
  for (const auto& c : cases) {
    ot::ValidationOutputTransformer validation(c.required, c.mode);
    EXPECT_EQ(failure(validation, c.output), c.expected);
  }
  // Built from the set alone, so the mode is the default ALL. A passing transform returns an
  // output equal to its input, and transform_event returns the very same event pointer.
  ot::ValidationOutputTransformer passing({"text"});
  auto output = output_of({"thinking", "text"});
  EXPECT_EQ(passing.transform(output), output);
  auto e = event("response", "x");
  EXPECT_EQ(passing.transform_event(e), std::vector<ot::EventPtr>{e});
}

TEST(ValidationOutputTransformer, ConstructionChecks) {
  const std::string needs_types =
      "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.";
  // True only when a RizurodezValueError carrying exactly needs_types is thrown. No throw or a
  // different message gives false, and other exception types propagate out of the lambda.
  auto refused = [&](auto&& make) {
    try {
      make();
    } catch (const RizurodezValueError& error) {
      return std::string(error.what()) == needs_types;
    }
    return false;
  };
  EXPECT_TRUE(refused([] { ot::ValidationOutputTransformer(std::set<std::string>{}); }));
  // A configuration read from JSON holds an array: accepted when its texts are distinct.
  EXPECT_TRUE(refused([] { ot::ValidationOutputTransformer::from_json(Json::array()); }));
  // Duplicate texts are refused rather than collapsed into one set entry.
  EXPECT_TRUE(refused([] { ot::ValidationOutputTransformer::from_json(Json::array({"text", "text"})); }));
  // A non-string element is refused with the same message.
  EXPECT_TRUE(refused([] { ot::ValidationOutputTransformer::from_json(Json::array({"text", 1})); }));
  // Both arguments are bad here, a scalar instead of an array and an unknown mode, yet the types
  // message is the one raised.
  EXPECT_TRUE(refused([] { ot::ValidationOutputTransformer::from_json(Json("text"), "bogus"); }));  // types checked first
  EXPECT_EQ(ot::ValidationOutputTransformer::from_json(Json::array({"text", "tool_call"}), "any").output_types,
            (std::set<std::string>{"text", "tool_call"}));
  EXPECT_EQ(ot::ValidationOutputTransformer::from_json(Json::array({"text"}), "any").mode, ot::ValidationOutputMode::ANY);
  EXPECT_EQ(ot::ValidationOutputTransformer({"text"}).mode, ot::ValidationOutputMode::ALL);
  // Mode text is case-sensitive, and a bad mode throws std::invalid_argument rather than
  // RizurodezValueError.
  EXPECT_THROW(ot::ValidationOutputTransformer::from_json(Json::array({"text"}), "ANY"), std::invalid_argument);
}

// Text before a <think> stays text, and text inside a block becomes thinking. Empty pieces give no
// item: "<think></think>answer" yields only "answer", and "" yields nothing. An unclosed block
// runs to the end as thinking. A </think> outside a block and a <think> inside one are kept as
// literal text. Tags are case-sensitive, and whitespace-only trailing text is kept.
TEST(ThinkTagOutputTransformer, SplitsTextItemsAtTheTags) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> items;  // (type, text)
  };
  const Case cases[] = {
      {"<think>I'm thinking...</think>I'm responding...", {{"thinking", "I'm thinking..."}, {"text", "I'm responding..."}}},
      {"no tags", {{"text", "no tags"}}},
      {"", {}},
      {"<think>open only", {{"thinking", "open only"}}},
      {"text then <think>", {{"text", "text then "}}},
      {"<think></think>answer", {{"text", "answer"}}},
      {"a<think>b</think>c<think>d</think>e", {{"text", "a"}, {"thinking", "b"}, {"text", "c"}, {"thinking", "d"}, {"text", "e"}}},
      {"</think>x<think>y<think>z</think>w", {{"text", "</think>x"}, {"thinking", "y<think>z"}, {"text", "w"}}},
      {"<THINK>x</THINK>", {{"text", "<THINK>x</THINK>"}}},
      {"<think>t</think>\n\n", {{"thinking", "t"}, {"text", "\n\n"}}},
  };
  for (const auto& c : cases) {
    schema::LMOutput output;
    output.add_text(c.text);
    auto result = ot::ThinkTagOutputTransformer().transform(output);
    std::vector<std::pair<std::string, std::string>> items;
    // Thinking items hold their text in the .thinking field of a Thinking; every other item in
    // these cases holds a plain string. std::get throws if an item has another alternative.
    for (const auto& item : result.outputs) {
      items.emplace_back(item.type, item.type == "thinking" ? std::get<schema::Thinking>(item.output).thinking
                                                            : std::get<std::string>(item.output));
    }
    EXPECT_EQ(items, c.items) << c.text;
  }
}

// Each text item is parsed on its own, starting outside a block. The block opened in "a<think>b"
// ends with that item, so "c</think>d" after the tool call stays one text item with the closing
// tag kept literally.
TEST(ThinkTagOutputTransformer, EveryTextItemStartsOutsideABlock) {
  schema::LMOutput output;
  output.add_text("a<think>b").add_tool_call(schema::ToolCall({.id = "c", .name = "f"})).add_text("c</think>d");
  auto result = ot::ThinkTagOutputTransformer().transform(output);
  EXPECT_EQ(types_of(result), (std::vector<std::string>{"text", "thinking", "tool_call", "text"}));
  EXPECT_EQ(std::get<std::string>(result.outputs[3].output), "c</think>d");
}

// Runs response values through one transformer between the provider's start and end.
struct Stream {
  ot::ThinkTagOutputTransformer transformer;
  std::vector<ot::EventPtr> out;
  // Appends every event transform_event returns, in order; one input can yield none, one or
  // several events.
  void feed(const ot::EventPtr& e) {
    for (auto& made : transformer.transform_event(e)) out.push_back(made);
  }
  // Every event carries the id "provider-id". The test below checks that the transformer replaces
  // it.
  Stream& run(std::initializer_list<std::string> values) {
    feed(std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::start("provider-id")));
    for (const auto& value : values) {
      feed(std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::content("provider-id", value)));
    }
    feed(std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::end("provider-id")));
    return *this;
  }
  std::vector<std::string> shape() const {
    std::vector<std::string> lines;
    // An event whose value is empty prints only its type, so start and end events show as bare
    // types. Other events are assumed to hold a string value.
    for (const auto& e : out) lines.push_back(e->type + (e->value == "" ? "" : " " + e->value.get<std::string>()));
    return lines;
  }
  // Returns "" when the event has no id, and at() throws if i is past the end.
  std::string id(std::size_t i) const { return out.at(i)->id.value_or(""); }
};

TEST(ThinkTagOutputTransformer, StreamIsRecutIntoBlocksUnderFreshIds) {
  Stream stream;
  // The third value is cut at </think>: "leading text" is still thinking, then thinking_end,
  // response_start and "trailing text" follow. Indices 0 and 4 are the two start events whose ids
  // the checks below compare.
  stream.run({"<think>", "I'm thinking...", "leading text</think>trailing text", "I'm responding..."});
  EXPECT_EQ(stream.shape(), (std::vector<std::string>{
                                "thinking_start", "thinking I'm thinking...", "thinking leading text", "thinking_end",
                                "response_start", "response trailing text", "response I'm responding...", "response_end"}));
  // Every event of a block shares its start event's id; the thinking block uses 0..3 and the
  // response block 4..7.
  for (std::size_t i : {1, 2, 3}) EXPECT_EQ(stream.id(i), stream.id(0));
  for (std::size_t i : {5, 6, 7}) EXPECT_EQ(stream.id(i), stream.id(4));
  EXPECT_NE(stream.id(0), stream.id(4));
  // Ids are new 36-character strings, distinct per block and never the provider's id.
  EXPECT_EQ(stream.id(0).size(), 36u);
  EXPECT_NE(stream.id(4), "provider-id");
}

TEST(ThinkTagOutputTransformer, StreamShapes) {
  struct Case {
    std::initializer_list<std::string> values;
    std::vector<std::string> shape;
  };
  // No content, or one empty value, yields no events at all, not even start and end. A possible
  // tag prefix at the end of a value ("<thi") is held back until the next value settles it. If it
  // doesn't complete a tag, it is emitted in front of the next text ("x <" then "b" gives "x " and
  // "<b"). At the end of the stream it is flushed as it stands ("<thin"). The same happens inside
  // a block ("</" then "b" gives "</b").
  const Case cases[] = {
      {{"Hel", "lo"}, {"response_start", "response Hel", "response lo", "response_end"}},
      {{"<think>still"}, {"thinking_start", "thinking still", "thinking_end"}},
      {{}, {}},
      {{""}, {}},
      {{"a<think>b</think>c"},
       {"response_start", "response a", "response_end", "thinking_start", "thinking b", "thinking_end", "response_start",
        "response c", "response_end"}},
      // A tag split across events is still a tag; the held-back piece is never lost.
      {{"<thi", "nk>deep</th", "ink>done"}, {"thinking_start", "thinking deep", "thinking_end", "response_start", "response done", "response_end"}},
      {{"x <", "b"}, {"response_start", "response x ", "response <b", "response_end"}},
      {{"ends with <thin"}, {"response_start", "response ends with ", "response <thin", "response_end"}},
      {{"<think>a</", "b"}, {"thinking_start", "thinking a", "thinking </b", "thinking_end"}},
  };
  for (const auto& c : cases) {
    Stream stream;
    EXPECT_EQ(stream.run(c.values).shape(), c.shape);
  }
}

TEST(ThinkTagOutputTransformer, StreamAgreesWithTheFinalOutputAcrossEveryCut) {
  const std::string text = "Hi <think>plan a</think> answer <think>b</think>!";
  // cut runs from 0 to text.size() inclusive, so both halves are empty at the two ends. Brackets
  // mark block boundaries when the events are rebuilt into one string.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Stream stream;
    stream.run({text.substr(0, cut), text.substr(cut)});
    std::string streamed;
    for (const auto& e : stream.out) {
      if (e->type == "thinking_start") streamed += "[";
      if (e->type == "thinking_end") streamed += "]";
      if (e->type == "thinking" || e->type == "response") streamed += e->value.get<std::string>();
    }
    EXPECT_EQ(streamed, "Hi [plan a] answer [b]!") << "cut at " << cut;
  }
}

// Events that are not response content come out as the same pointer, both before any block and
// while one is open. Content without a start event still works: "<thi" + "nk>x" is not split, so
// "<think>x" yields thinking_start and "thinking x".
TEST(ThinkTagOutputTransformer, OtherEventsPassInEveryState) {
  Stream stream;
  auto own_thinking = event("thinking", "provider thinking");
  stream.feed(own_thinking);
  stream.feed(std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::content("p", "<think>x")));
  stream.feed(own_thinking);
  ASSERT_EQ(stream.out.size(), 4u);
  EXPECT_EQ(stream.out[0], own_thinking);
  EXPECT_EQ(stream.out[3], own_thinking);
  // No end event followed, so the transformer is still inside the block.
  EXPECT_TRUE(stream.transformer.thinking);
}

}  // namespace
