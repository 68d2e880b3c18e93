// Block cutting of streamed deltas: start and end events under one id per block, and the
// finished blocks moved into the output in the order they close.

#include <gtest/gtest.h>

#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/lm_invoker/mixin/streaming_buffer_mixin.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::lm_invoker::mixin::StreamingBufferMixin;
using vorn_rizurodez::output_transformer::OutputTransformerChain;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::StreamBuffer;
using vorn_rizurodez::schema::ThinkingConfig;

// Test harness that bundles everything `_switch_buffer` needs: a mixin built from the thinking
// config, one buffer, one output, and a transformer chain with no configs. Events from the chain's
// emitter land in `recorded` in the order they were emitted.
struct Stream {
  explicit Stream(bool thinking_enabled = true) : thinking(ThinkingConfig({.enabled = thinking_enabled})) {
    auto [emitter, handler] = vorn_test::recording_emitter();
    recorded = handler;
    chain = std::make_unique<OutputTransformerChain>(OutputTransformerChain::from_configs({}, emitter));
  }

  // Each switch closes the open block (flushing it into `output` and emitting its end event) and
  // opens the target type. The empty string opens nothing.
  void switch_to(std::string_view type) { vorn_test::run(mixin._switch_buffer(type, buffer, output, *chain)); }
  std::vector<std::string> types() const { return recorded->types(); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // Events without an id are recorded as "", so `ids()` stays the same length as `types()` and
    // the two lists line up index by index.
    for (const auto& event : recorded->events()) out.push_back(event.id.value_or(""));
    return out;
  }

  ThinkingConfig thinking;
  // Members are initialised in declaration order, so `thinking` is already built when `mixin` is
  // constructed from it.
  StreamingBufferMixin mixin{thinking};
  StreamBuffer buffer;
  LMOutput output;
  std::shared_ptr<vorn_test::RecordingEventHandler> recorded;
  std::unique_ptr<OutputTransformerChain> chain;
};

// Accepts only 36 characters with hyphens at positions 8, 13, 18 and 23, the digit 4 at position
// 14, and lowercase hex digits everywhere else.
bool is_uuid4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool is_hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (is_hyphen_place != (c == '-')) return false;
    if (!is_hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Arguments are given as raw text, the way streamed deltas arrive, so the flush has to parse them
// into JSON.
Json tool_call(std::string id, std::string name, std::string arguments) {
  return Json{{"id", std::move(id)}, {"index", 0}, {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

TEST(StreamingBuffer, BlocksAreAnnouncedUnderFreshIdsAndMovedIntoTheOutputInOrder) {
  Stream stream;
  stream.switch_to("text");
  std::string first_text_id = stream.buffer.id;
  stream.buffer.text += "Hel";
  stream.switch_to("text");  // already open: nothing happens
  EXPECT_EQ(stream.buffer.id, first_text_id);
  stream.buffer.text += "lo";
  stream.switch_to("thinking");
  std::string thinking_id = stream.buffer.id;
  stream.buffer.thinking = "hmm";
  stream.switch_to("text");
  std::string second_text_id = stream.buffer.id;
  stream.buffer.text = "!";
  // Switching to the empty type closes the last text block without opening a new one.
  stream.switch_to("");

  EXPECT_TRUE(is_uuid4(first_text_id)) << first_text_id;
  EXPECT_NE(first_text_id, thinking_id);
  EXPECT_NE(first_text_id, second_text_id);
  EXPECT_NE(thinking_id, second_text_id);
  // Each block emits one start and one end event. Text maps to response events and thinking to
  // thinking events, in the order the blocks were opened and closed.
  EXPECT_EQ(stream.types(), (std::vector<std::string>{"response_start", "response_end", "thinking_start",
                                                      "thinking_end", "response_start", "response_end"}));
  EXPECT_EQ(stream.ids(), (std::vector<std::string>{first_text_id, first_text_id, thinking_id, thinking_id,
                                                    second_text_id, second_text_id}));
  ASSERT_EQ(stream.output.outputs.size(), 3u);
  EXPECT_EQ(stream.output.outputs[0].type, "text");
  // The two text pieces "Hel" and "lo", added while the same block stayed open, become one output
  // item "Hello".
  EXPECT_EQ(std::get<std::string>(stream.output.outputs[0].output), "Hello");
  EXPECT_EQ(std::get<vorn_rizurodez::schema::Thinking>(stream.output.outputs[1].output).thinking, "hmm");
  EXPECT_EQ(std::get<std::string>(stream.output.outputs[2].output), "!");
  // After the final close the buffer's type, id and text are all reset.
  EXPECT_EQ(stream.buffer.type, "");
  EXPECT_EQ(stream.buffer.id, "");
  EXPECT_TRUE(stream.buffer.text.empty());
}

TEST(StreamingBuffer, EmptyBlocksAndNonAnnouncedTypes) {
  struct Case {
    std::string name;
    bool thinking_enabled;
    std::vector<std::pair<std::string, std::string>> steps;  // switch target, text appended to the open block
    std::vector<std::string> types;
    std::size_t items;
  };
  // An empty text block is announced but gets no end event and no item. With thinking off, a
  // thinking start is emitted but nothing is stored. Tool calls and citations close the text block
  // without announcing anything of their own.
  const std::vector<Case> cases = {
      {"text block given no text", true, {{"text", ""}, {"", ""}}, {"response_start"}, 0},
      {"thinking while thinking is off", false, {{"thinking", "hmm"}, {"", ""}}, {"thinking_start"}, 0},
      {"text then tool call", true, {{"text", "a"}, {"tool_call", ""}}, {"response_start", "response_end"}, 1},
      {"citation closes the block, announces nothing", true, {{"text", "a"}, {"citation", ""}, {"", ""}},
       {"response_start", "response_end"}, 1},
  };
  for (const auto& entry : cases) {
    Stream stream(entry.thinking_enabled);
    for (const auto& [target, appended] : entry.steps) {
      stream.switch_to(target);
      if (target == "text") stream.buffer.text += appended;
      if (target == "thinking") stream.buffer.thinking += appended;
    }
    EXPECT_EQ(stream.types(), entry.types) << entry.name;
    EXPECT_EQ(stream.output.outputs.size(), entry.items) << entry.name;
    // The id is expected to be cleared only when the last switch was not into text or thinking.
    if (entry.steps.back().first != "text" && entry.steps.back().first != "thinking") {
      EXPECT_EQ(stream.buffer.id, "") << entry.name;
    }
  }
  // With thinking off the held thinking text stays where it was.
  Stream off(false);
  off.switch_to("thinking");
  off.buffer.thinking = "kept";
  off.switch_to("");
  EXPECT_EQ(off.buffer.thinking, "kept");
}

TEST(StreamingBuffer, ToolCallsAreFlushedFromTheirMapWhichIsEmptiedInPlace) {
  Stream stream;
  stream.switch_to("tool_call");
  stream.buffer.tool_call = tool_call("call_1", "weather", R"({"city": "Oslo"})");
  const Json* held = &stream.buffer.tool_call;
  // Flushing directly, as happens between two calls in one run, keeps the buffer type as
  // `tool_call`. It empties the same JSON object in place; the address check below proves it is
  // not replaced.
  stream.mixin._flush_tool_call_buffer(stream.buffer, stream.output);  // between two calls of one run
  EXPECT_EQ(stream.buffer.type, "tool_call");
  EXPECT_EQ(&stream.buffer.tool_call, held);
  EXPECT_TRUE(stream.buffer.tool_call.empty());
  stream.buffer.tool_call = tool_call("call_2", "time", "{}");
  stream.switch_to("");

  auto calls = stream.output.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].name, "weather");
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}}));
  // Arguments of "{}" parse to an empty object.
  EXPECT_EQ(calls[1].args, Json::object());
  // Tool-call blocks emit no start or end events, so nothing at all is recorded.
  EXPECT_TRUE(stream.types().empty());  // tool calls announce nothing
}

TEST(StreamingBuffer, BadToolCallArgumentsFailTheSwitchAndLeaveTheBufferAsItWas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty text"}, {R"({"city": "Os)", "truncated"}, {"[1, 2]", "an array"}, {R"({"a": 1} x)", "trailing text"}};
  for (const auto& [arguments, name] : cases) {
    Stream stream;
    stream.switch_to("tool_call");
    stream.buffer.tool_call = tool_call("call_1", "weather", arguments);
    EXPECT_ANY_THROW(stream.switch_to("text")) << name;
    // The failed switch leaves the buffer's type and tool call unchanged and adds nothing to the
    // output.
    EXPECT_EQ(stream.buffer.type, "tool_call") << name;
    EXPECT_FALSE(stream.buffer.tool_call.empty()) << name;
    EXPECT_TRUE(stream.output.outputs.empty()) << name;
  }
  Stream missing;
  missing.switch_to("tool_call");
  // A tool call whose function has no `arguments` entry also makes the close throw.
  missing.buffer.tool_call = Json{{"id", "call_1"}, {"function", {{"name", "weather"}}}};
  EXPECT_ANY_THROW(missing.switch_to(""));
}

TEST(StreamingBuffer, FlushesOfAnotherTypeDoNothing) {
  Stream stream;
  stream.switch_to("text");
  stream.buffer.text = "held";
  stream.buffer.thinking = "also held";
  // While a text block is open, flushing the thinking buffer and the tool-call buffer moves
  // nothing into the output. The held thinking text stays, and no further events are emitted.
  vorn_test::run(stream.mixin._flush_thinking_buffer(stream.buffer, stream.output, *stream.chain));
  stream.mixin._flush_tool_call_buffer(stream.buffer, stream.output);
  EXPECT_TRUE(stream.output.outputs.empty());
  EXPECT_EQ(stream.buffer.thinking, "also held");
  EXPECT_EQ(stream.types(), (std::vector<std::string>{"response_start"}));
}

}  // namespace
