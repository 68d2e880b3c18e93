/*
 * Checks single output transformers. The base class puts whatever transform_output_item returns in
 * place of each item and keeps the other output fields; emit runs transform_single_event only when
 * an emitter is set and sends the results in order. JSONOutputTransformer turns a text item into a
 * structured item when the stretch from its first { to its last } parses, and keeps the text
 * otherwise. EventFilterOutputTransformer widens each allowed type to its _start and _end forms
 * and passes only matching events.
 */
#include <gtest/gtest.h>

#include "output_test_support.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer.hpp"

namespace ot = vorn_rizurodez::output_transformer;
namespace schema = vorn_rizurodez::schema;
using output_test::event;
using output_test::text_item;
using output_test::types_of;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezValueError;

namespace {

// Splits "split" texts into two items, drops "drop", fails on "fail"; repeats "triple" events.
class Scripted : public ot::IdentityOutputTransformer {
 public:
  Scripted() : IdentityOutputTransformer("Scripted", nullptr) {}
  // Counts transform_single_event calls, to show whether emit reached it.
  int event_calls = 0;

 protected:
  // Assumes a text item: std::get throws for any other output kind.
  std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem item) override {
    const auto& text = std::get<std::string>(item.output);
    if (text == "fail") throw std::runtime_error("hook failed");
    if (text == "drop") return {};
    if (text == "split") return {text_item("a"), text_item("b")};
    return {item};
  }
  std::vector<ot::EventPtr> transform_single_event(const ot::EventPtr& e) override {
    ++event_calls;
    if (e->value == "triple") return {event("response", "1"), event("response", "2"), event("response", "3")};
    if (e->value == "drop") return {};
    return {e};
  }
};

// Trace: x stays, split becomes a and b in its place, drop vanishes and y stays; finish_details
// and duration are carried over. An empty output stays empty.
TEST(BaseOutputTransformer, ItemsAreReplacedInPlaceOfEachItemAndOtherFieldsKept) {
  schema::LMOutput output;
  output.add_text({"x", "split", "drop", "y"});
  output.finish_details = Json{{"finish_reason", "stop"}};
  output.duration = 1.5;
  auto result = Scripted().transform(output);
  std::vector<std::string> texts = result.texts();
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "a", "b", "y"}));
  EXPECT_EQ(result.finish_details, output.finish_details);
  EXPECT_EQ(result.duration, 1.5);
  EXPECT_TRUE(Scripted().transform(schema::LMOutput{}).outputs.empty());
}

TEST(BaseOutputTransformer, IdentityKeepsItemsAndEventsAndIsNamedForItsClass) {
  schema::LMOutput output;
  output.add_text("hi").add_thinking(schema::Thinking{.thinking = "hmm"});
  ot::IdentityOutputTransformer identity;
  EXPECT_EQ(identity.transform(output), output);
  auto e = event("response", "hi");
  auto events = identity.transform_event(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], e);  // the very event
  // The logger is named after the concrete class.
  EXPECT_EQ(identity.logger()->name(), "IdentityOutputTransformer");
  EXPECT_EQ(ot::JSONOutputTransformer().logger()->name(), "JSONOutputTransformer");
}

// Without an emitter, emit throws before transform_single_event runs, so event_calls stays 0.
// Setting the emitter afterwards is enough: triple emits 1, 2, 3 and drop emits nothing.
TEST(BaseOutputTransformer, EmitNeedsAnEmitterAndSendsEachResultInOrder) {
  Scripted transformer;
  try {
    vorn_test::run(transformer.emit(event("response", "x")));
    FAIL();
  } catch (const RizurodezValueError& error) {
    EXPECT_STREQ(error.what(),
                 "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and "
                 "retry.");
  }
  EXPECT_EQ(transformer.event_calls, 0);

  auto [emitter, recorded] = vorn_test::recording_emitter();
  transformer.event_emitter = emitter;  // set after construction
  vorn_test::run(transformer.emit(event("response", "triple")));
  vorn_test::run(transformer.emit(event("response", "drop")));
  EXPECT_EQ(recorded->joined_values("response"), "123");
}

// A quoted brace inside a string does not end the stretch, NaN is accepted, and a repeated key
// keeps its last value. Text with no stretch, with only an opening brace, or with } before { stays
// an unchanged text item. None of these cases logs a warning.
TEST(JSONOutputTransformer, TakesTheStretchFromFirstToLastBrace) {
  struct Case {
    std::string text;
    Json structured;  // null: stays text
  };
  const Case cases[] = {
      {"Here it is: {\"city\": \"Oslo\"}", Json{{"city", "Oslo"}}},
      {"{}", Json::object()},
      {"{\"a\": 1} trailing words", Json{{"a", 1}}},
      {"{\"s\": \"} and {\", \"n\": NaN, \"a\": 1, \"a\": 2}", nullptr},  // checked below
      {"", nullptr},
      {"no braces", nullptr},
      {"{ open only", nullptr},
      {"} before {", nullptr},
  };
  vorn_test::LogCapture logs;
  for (const auto& c : cases) {
    schema::LMOutput output;
    output.add_text(c.text);
    auto result = ot::JSONOutputTransformer().transform(output);
    ASSERT_EQ(result.outputs.size(), 1u);
    // The NaN case has a null in the table but does parse, so it is checked in the last branch.
    if (c.structured.is_null() && c.text.find("NaN") == std::string::npos) {
      EXPECT_EQ(result.outputs[0], output.outputs[0]) << c.text;
    } else if (!c.structured.is_null()) {
      EXPECT_EQ(result.outputs[0].type, "structured");
      EXPECT_EQ(std::get<Json>(result.outputs[0].output), c.structured) << c.text;
    } else {
      const auto& parsed = std::get<Json>(result.outputs[0].output);
      EXPECT_EQ(parsed["s"], "} and {");
      EXPECT_TRUE(std::isnan(parsed["n"].get<double>()));
      EXPECT_EQ(parsed["a"], 2);  // the last value of a repeated key
    }
  }
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING, "JSONOutputTransformer").empty());
}

// The stretch from the first { to the last } holds two JSON objects, not one value, so that item
// stays text and one warning is logged. The JSON inside the thinking item is left as thinking, and
// events pass through unchanged.
TEST(JSONOutputTransformer, UndecodableStretchStaysTextWithOneWarning) {
  vorn_test::LogCapture logs;
  schema::LMOutput output;
  output.add_text("{\"a\": 1} and {\"b\": 2}")
      .add_tool_call(schema::ToolCall({.id = "c", .name = "f"}))
      .add_text("{\"ok\": true}")
      .add_thinking(schema::Thinking{.thinking = "{\"not\": \"text\"}"});
  auto result = ot::JSONOutputTransformer().transform(output);
  EXPECT_EQ(types_of(result), (std::vector<std::string>{"text", "tool_call", "structured", "thinking"}));
  EXPECT_EQ(result.outputs[0], output.outputs[0]);
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING, "JSONOutputTransformer"),
            (std::vector<std::string>{"Failed to parse JSON string from LM output. Fallback to original output."}));
  auto e = event("response", "{}");
  EXPECT_EQ(ot::JSONOutputTransformer().transform_event(e), std::vector<ot::EventPtr>{e});
}

// Naming a base, its _start or its _end form allows all three. The suffix is stripped once, so
// b_start_end has base b_start, and a leading space stays part of the name. Matching is exact and
// case-sensitive, and transform on a full output filters nothing.
TEST(EventFilterOutputTransformer, AllowsEachBaseWithItsStartAndEnd) {
  using Set = std::unordered_set<std::string>;
  const Set thinking{"thinking", "thinking_start", "thinking_end"};
  for (const auto& types : std::vector<std::vector<std::string>>{
           {"thinking"}, {"thinking_start"}, {"thinking_end"}, {"thinking", "thinking_end"}}) {
    EXPECT_EQ(ot::EventFilterOutputTransformer(types).allowed_event_types, thinking);
  }
  EXPECT_EQ(ot::EventFilterOutputTransformer({"b_start_end"}).allowed_event_types,
            (Set{"b_start", "b_start_start", "b_start_end"}));
  EXPECT_EQ(ot::EventFilterOutputTransformer({" thinking"}).allowed_event_types,
            (Set{" thinking", " thinking_start", " thinking_end"}));
  EXPECT_TRUE(ot::EventFilterOutputTransformer({}).allowed_event_types.empty());

  ot::EventFilterOutputTransformer filter({"thinking"});
  for (const auto& [type, passes] : std::vector<std::pair<std::string, bool>>{
           {"thinking", true}, {"thinking_start", true}, {"thinking_end", true}, {"response", false},
           {"Thinking", false}, {"thinking_delta", false}, {"", false}}) {
    EXPECT_EQ(filter.transform_event(event(type)).size(), passes ? 1u : 0u) << type;
  }
  schema::LMOutput output;
  output.add_thinking(schema::Thinking{.thinking = "kept"});
  EXPECT_EQ(ot::EventFilterOutputTransformer({"response"}).transform(output), output);
}

// An entry is refused when it is empty or only spaces, or when stripping _start or _end leaves
// only spaces; one bad entry refuses the whole list.
TEST(EventFilterOutputTransformer, EmptyEntriesAreRefused) {
  for (const auto& types : std::vector<std::vector<std::string>>{{""}, {"   "}, {"_start"}, {"_end"}, {" _end"}, {"thinking", ""}}) {
    try {
      ot::EventFilterOutputTransformer filter(types);
      FAIL() << "accepted an empty entry";
    } catch (const RizurodezValueError& error) {
      EXPECT_STREQ(error.what(), "Event type cannot be empty. Provide a non-empty event type and retry.");
    }
  }
}

}  // namespace
