// Stream processing of the Bedrock invoker on event transcripts held in memory: block
// events and ids, items in the order blocks stopped, usage and stop reason, and what a
// malformed stream does.
#include <gtest/gtest.h>

#include <deque>

#include "support/bedrock_lm_invoker_test_peer.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace {

using vorn_rizurodez::lm_invoker::BedrockLMInvoker;
using vorn_rizurodez::output_transformer::OutputTransformerChain;
using vorn_rizurodez::schema::LMOutput;
using Json = nlohmann::ordered_json;

// Runs one stream through a fresh invoker with the events replayed in order. first_chunks counts
// calls to the first-chunk callback, and recorded keeps the handler so its events can be read
// after run returns.
struct Transcript {
  std::vector<Json> events;
  int first_chunks = 0;
  std::shared_ptr<vorn_test::RecordingEventHandler> recorded;

  LMOutput run() {
    auto invoker = BedrockLMInvoker::create({.model_name = "m"});
    vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
    auto [emitter, handler] = vorn_test::recording_emitter();
    recorded = handler;
    // There are no transformers, so every event reaches the recording emitter. The callback
    // captures this, and the Transcript outlives run because run completes before returning.
    OutputTransformerChain chain({}, emitter, [this] { ++first_chunks; });
    // Held by shared_ptr so every copy of the source coroutine pops from the same queue.
    auto queue = std::make_shared<std::deque<Json>>(events.begin(), events.end());
    vorn_rizurodez::lm_invoker::ConverseEventSource source = [queue]() -> boost::asio::awaitable<std::optional<Json>> {
      // Returning nullopt is what ends the stream once all events are used.
      if (queue->empty()) co_return std::nullopt;
      Json next = std::move(queue->front());
      queue->pop_front();
      co_return next;
    };
    return vorn_test::run(peer.process_streaming_output(std::move(source), chain));
  }
};

Json text_delta(std::string text) { return {{"contentBlockDelta", {{"delta", {{"text", std::move(text)}}}}}}; }
Json input_delta(std::string text) { return {{"contentBlockDelta", {{"delta", {{"toolUse", {{"input", std::move(text)}}}}}}}}; }
Json tool_start(std::string id, std::string name) {
  return {{"contentBlockStart", {{"start", {{"toolUse", {{"toolUseId", std::move(id)}, {"name", std::move(name)}}}}}}}};
}
// The stop always names index 0, and it closes whichever block is open, text or tool use.
const Json kStop = {{"contentBlockStop", {{"contentBlockIndex", 0}}}};

// Trace: "Hel", "" and "lo" open one text block with two response events, because the empty delta
// adds none. The second stop finds no open block and is ignored, and tool blocks emit no events.
// "Again" opens a new block with a new id. Outputs follow stop order: Hello, t1, t2, Again.
TEST(BedrockStream, TextBlocksGetOneIdEachAndToolUsesNoEvents) {
  Transcript transcript{.events = {{{"messageStart", {{"role", "assistant"}}}},
                                   text_delta("Hel"), text_delta(""), text_delta("lo"), kStop,
                                   kStop,  // nothing open: nothing happens
                                   tool_start("t1", "weather"), input_delta("{\"a\":"), input_delta("1}"), kStop,
                                   tool_start("t2", "now"), kStop,
                                   text_delta("Again"), kStop,
                                   {{"messageStop", {{"stopReason", "end_turn"}}}}}};
  const LMOutput output = transcript.run();
  EXPECT_EQ(transcript.recorded->types(), (std::vector<std::string>{"response_start", "response", "response", "response_end",
                                                                    "response_start", "response", "response_end"}));
  const auto events = transcript.recorded->events();
  // All events of one text block share one id, a 36-character string.
  EXPECT_EQ(events[0].id, events[1].id);
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_NE(events[0].id, events[4].id);
  EXPECT_EQ(events[0].id->size(), 36u);
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello", "Again"}));
  const auto calls = output.tool_calls();
  EXPECT_EQ(calls[0].args, (Json{{"a", 1}}));
  EXPECT_EQ(calls[1].args, Json::object());  // no input fragments
  EXPECT_EQ(output.finish_details, (Json{{"stopReason", "end_turn"}}));
  EXPECT_FALSE(output.token_usage.has_value());  // no metadata event
  // The first-chunk callback ran once although every event marked it.
  EXPECT_EQ(transcript.first_chunks, 1);
}

// A start without toolUse, a reasoning delta and an unknown event type are skipped without error.
// Input tokens add the cache counts: 10 uncached + 100 read + 20 written gives 130, while
// uncached_tokens stays 10.
TEST(BedrockStream, UsageAndUnknownEventsAndStartsWithoutToolUse) {
  Transcript transcript{.events = {{{"contentBlockStart", {{"start", Json::object()}}}},
                                   {{"contentBlockStart", {{"contentBlockIndex", 3}}}},
                                   {{"contentBlockDelta", {{"delta", {{"reasoningContent", {{"text", "x"}}}}}}}},
                                   {{"somethingNew", 1}},
                                   text_delta("ok"), kStop,
                                   {{"metadata", {{"usage", {{"inputTokens", 10}, {"outputTokens", 5}, {"cacheReadInputTokens", 100},
                                                             {"cacheWriteInputTokens", 20}}}}}}}};
  const LMOutput output = transcript.run();
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"ok"}));
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 130);
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 10);
  // There is no messageStop event, so there are no finish details.
  EXPECT_TRUE(output.finish_details.empty());
}

// A negative output count makes the usage invalid. The text still comes through, token_usage stays
// empty and the metadata records the status instead of throwing.
TEST(BedrockStream, UsageThatDoesNotAddUpIsMarkedNotRaised) {
  Transcript transcript{.events = {text_delta("fine"), kStop,
                                   {{"metadata", {{"usage", {{"inputTokens", 10}, {"outputTokens", -1}}}}}}}};
  const LMOutput output = transcript.run();
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"fine"}));
  EXPECT_FALSE(output.token_usage.has_value());
  EXPECT_EQ(output.metadata["vorn.usage.status"], "invalid");
}

// Bad event structure fails as ValidationError. Tool input that is not a JSON object fails as
// InvokerRuntimeError once its block stops: "[1,2]" parses but is an array, and a lone fragment
// ending in a colon never completes.
TEST(BedrockStream, MalformedStreamsRaiseTypedErrors) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    bool runtime_error;  // else a validation error
  };
  const std::vector<Case> cases{
      {"input before any tool start", {input_delta("{}")}, false},
      {"input that is no JSON object", {tool_start("t", "n"), input_delta("[1,2]"), kStop}, true},
      {"input that is no JSON", {tool_start("t", "n"), input_delta("{\"a\":"), kStop}, true},
      {"tool use without a name", {{{"contentBlockStart", {{"start", {{"toolUse", {{"toolUseId", "t"}}}}}}}}, kStop}, false},
      {"usage without counts", {{{"metadata", {{"usage", Json::object()}}}}}, false},
      {"stop reason that is no text", {{{"messageStop", {{"stopReason", 3}}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript transcript{.events = c.events};
    if (c.runtime_error) {
      EXPECT_THROW(transcript.run(), vorn_rizurodez::exceptions::InvokerRuntimeError);
    } else {
      EXPECT_THROW(transcript.run(), vorn_rizurodez::schema::ValidationError);
    }
  }
}

// In the non-streaming reply, empty content gives no outputs yet keeps the stop reason. Usage
// without cache fields counts zero cached tokens and all 10 input tokens as uncached.
TEST(BedrockReply, BlocksUsageAndStopReason) {
  auto invoker = BedrockLMInvoker::create({.model_name = "m"});
  vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
  const LMOutput empty = peer.process_standard_output(
      {{"output", {{"message", {{"content", Json::array()}}}}}, {"stopReason", "max_tokens"},
       {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}});
  EXPECT_TRUE(empty.outputs.empty());
  EXPECT_EQ(empty.finish_details["stopReason"], "max_tokens");
  EXPECT_EQ(empty.token_usage->input_token_details->cached_tokens, 0);
  EXPECT_EQ(empty.token_usage->input_token_details->uncached_tokens, 10);
  EXPECT_EQ(empty.token_usage->output_token_details->response_tokens, 5);

  // Each of these is refused as ValidationError: an output without a message, a reply without
  // usage, and a toolUse block without input.
  for (const Json& broken : {Json{{"output", Json::object()}},
                             Json{{"output", {{"message", {{"content", Json::array()}}}}}, {"stopReason", "x"}},
                             Json{{"output", {{"message", {{"content", {{{"toolUse", {{"toolUseId", "t"}, {"name", "n"}}}}}}}}}},
                                  {"stopReason", "x"}, {"usage", {{"inputTokens", 1}, {"outputTokens", 1}}}}}) {
    // The dump identifies which reply failed.
    EXPECT_THROW(peer.process_standard_output(broken), vorn_rizurodez::schema::ValidationError) << broken.dump();
  }
}

}  // namespace
