// Streamed replies read by a real invoker from the loopback fake: blocks and their events,
// tool calls assembled from interleaved pieces (per choice when n > 1), usage-only final
// chunks, and what a bad stream becomes (a cut stream retried, errors typed).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/recording_event_handler.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using vorn_test::chat_chunk;
using vorn_test::ChatCompletionsFake;
using vorn_test::tool_call_piece;
using vorn_test::usage;
using vorn_test::usage_chunk;

TEST(ChatCompletionsStream, ThinkingThenTextFormBlocksWithTheirEvents) {
  // Both settings of the fake's piece_size must give the same events and output, so reading must
  // not depend on how the stream is split.
  for (std::size_t piece_size : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(piece_size);
    ChatCompletionsFake fake;
    // Both reasoning_content and reasoning are read as thinking. The first chunk, with a role and
    // empty content, opens no block. The multi-byte characters must come out intact.
    fake.stream({chat_chunk({{"role", "assistant"}, {"content", ""}}),
                 chat_chunk({{"reasoning_content", "Let me "}}),
                 chat_chunk({{"reasoning", "think."}}),
                 chat_chunk({{"content", "Hé"}}),
                 chat_chunk({{"content", "llo 🌍"}}, "stop"),
                 usage_chunk(usage(12, 5, {{"completion_tokens_details", {{"reasoning_tokens", 2}}}}))},
                {.piece_size = piece_size});
    auto invoker = vorn_test::generic_invoker(fake, {.thinking = true});
    const auto [output, recorded] = vorn_test::stream_chat(invoker);

    // Each non-empty delta gives one event, and each block is bracketed by its own start and end
    // events.
    EXPECT_EQ(recorded->types(), (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end",
                                                           "response_start", "response", "response", "response_end"}));
    const auto events = recorded->events();
    // A block's start and end events share an id, and the thinking block and response block have
    // different ids.
    EXPECT_EQ(events[0].id, events[3].id);
    EXPECT_EQ(events[4].id, events[7].id);
    EXPECT_NE(events[0].id, events[4].id);
    ASSERT_EQ(output.outputs.size(), 2u);
    EXPECT_EQ(output.thinkings()[0].thinking, "Let me think.");
    EXPECT_EQ(output.text(), "Héllo 🌍");
    // The finish reason comes from the last content chunk. The usage-only chunk supplies token
    // usage, where reasoning_tokens is read into thinking_tokens (2).
    EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 2);
    // The body sent to the fake must ask for streaming and for usage to be included.
    const Json sent = fake.last_body();
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["stream_options"], (Json{{"include_usage", true}}));
  }
}

TEST(ChatCompletionsStream, InterleavedToolCallPiecesAssemblePerIndexAndPerChoice) {
  ChatCompletionsFake fake;
  // The calls at index 0 and index 1 arrive interleaved. Later pieces carry only the index and
  // more argument text, so the id and name come from each call's first piece. The choice-1 chunk
  // reuses index 0 but forms the separate call d0.
  fake.stream({chat_chunk({{"content", "Checking."}}),
               chat_chunk({{"tool_calls", {tool_call_piece(0, "c0", "get_weather", "{\"city\": ")}}}),
               chat_chunk({{"tool_calls", {tool_call_piece(1, "c1", "get_weather", "{\"city\": \"B")}}}),
               chat_chunk({{"tool_calls", {tool_call_piece(0, std::nullopt, std::nullopt, "\"Oslo\", \"options\": ")}}}),
               chat_chunk({{"tool_calls", {tool_call_piece(1, std::nullopt, std::nullopt, "ergen\"}")}}}),
               chat_chunk({{"tool_calls", {tool_call_piece(0, std::nullopt, std::nullopt, "\"{\\\"u\\\": 1}\"}")}}}),
               // A second choice gathers its own call under the same index.
               chat_chunk({{"tool_calls", {tool_call_piece(0, "d0", "get_weather", "{\"city\": \"Rome\"}")}}}, nullptr, 1),
               chat_chunk(Json::object(), "tool_calls"),
               usage_chunk(usage(3, 4))});
  auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}});
  const auto [output, recorded] = vorn_test::stream_chat(invoker);

  // Tool calls emit no events here; only the text block does.
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"response_start", "response", "response_end"}));
  // Four outputs: the text, then three assembled calls.
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.outputs[0].type, "text");
  const auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "c0");
  // Call c0's pieces join to {"city": "Oslo", "options": "{\"u\": 1}"}, where options is a string
  // holding JSON. The expected args hold it as the object {"u": 1}.
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}, {"options", {{"u", 1}}}}));  // normalised after the stream
  EXPECT_EQ(calls[1].id, "c1");
  // The pieces {"city": "B and ergen"} join to give Bergen.
  EXPECT_EQ(calls[1].args, (Json{{"city", "Bergen"}}));
  EXPECT_EQ(calls[2].id, "d0");
  // The final chunk has an empty delta and carries finish reason tool_calls.
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "tool_calls"}}));
}

// A call followed by text gives the tool_call output first and the text second, in stream order.
TEST(ChatCompletionsStream, TextAfterToolCallsClosesTheirBlockFirst) {
  ChatCompletionsFake fake;
  fake.stream({chat_chunk({{"tool_calls", {tool_call_piece(0, "c0", "get_weather", "{\"city\": \"Oslo\"}")}}}),
               chat_chunk({{"content", "Done."}})});
  auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}});
  const auto [output, recorded] = vorn_test::stream_chat(invoker);
  ASSERT_EQ(output.outputs.size(), 2u);
  EXPECT_EQ(output.outputs[0].type, "tool_call");
  EXPECT_EQ(output.outputs[1].type, "text");
}

// With no tools configured, tool calls in the reply are dropped, both when streaming and when the
// reply comes back whole.
TEST(ChatCompletionsStream, ToolCallsReachAnInvokerWithoutToolsInNeitherPath) {
  ChatCompletionsFake fake;
  auto invoker = vorn_test::generic_invoker(fake);
  fake.stream({chat_chunk({{"tool_calls", {tool_call_piece(0, "c0", "get_weather", "{}")}}}), chat_chunk({{"content", "x"}})});
  EXPECT_EQ(vorn_test::stream_chat(invoker).output.tool_calls().size(), 0u);
  // The same fake is reused; reply queues a non-streamed completion for the next request.
  fake.reply(vorn_test::chat_completion(
      vorn_test::assistant_message("x", {{"tool_calls", {vorn_test::chat_tool_call("c0", "get_weather", "{}")}}})));
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).tool_calls().size(), 0u);
}

TEST(ChatCompletionsStream, BadStreamsBecomeTypedErrors) {
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    bool done;
    std::function<void(const std::exception_ptr&)> check;
  };
  // Malformed tool calls are expected to surface as InvokerRuntimeError.
  auto expect_invoker_runtime = [](const std::exception_ptr& error) {
    EXPECT_THROW(std::rethrow_exception(error), exceptions::InvokerRuntimeError);
  };
  // The first two cases end with [DONE] yet fail while the call is assembled. The embedded error
  // is mapped by its code. A stream without [DONE] is a connection error.
  const std::vector<Case> cases = {
      {"a call without a name",
       {chat_chunk({{"tool_calls", {tool_call_piece(0, "c0", std::nullopt, "{}")}}})},
       true,
       expect_invoker_runtime},
      {"arguments that never close",
       {chat_chunk({{"tool_calls", {tool_call_piece(0, "c0", "get_weather", "{\"city\": ")}}})},
       true,
       expect_invoker_runtime},
      {"an embedded error",
       {chat_chunk({{"content", "a"}}), Json{{"error", {{"message", "Rate limited upstream"}, {"code", 429}}}}},
       true,
       // Classified by its code like a failure of the client: a rate limit.
       [](const std::exception_ptr& error) {
         EXPECT_THROW(std::rethrow_exception(error), exceptions::ProviderRateLimitError);
       }},
      {"a stream without [DONE]",
       {chat_chunk({{"content", "partial"}})},
       false,
       [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), exceptions::APIConnectionError); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ChatCompletionsFake fake;
    // done sets whether the fake ends the stream with [DONE].
    fake.stream(test_case.chunks, {.done = test_case.done});
    auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}});
    // Any exception reaches the case's check; returning normally counts as a failure.
    try {
      vorn_test::stream_chat(invoker);
      ADD_FAILURE() << "no error";
    } catch (...) {
      test_case.check(std::current_exception());
    }
  }
}

TEST(ChatCompletionsStream, ACutStreamIsRetriedByTheRetryConfiguration) {
  ChatCompletionsFake fake;
  // The first stream is cut before [DONE] and the second is complete; only the second attempt's
  // text must survive.
  fake.stream({chat_chunk({{"content", "part"}})}, {.done = false});
  fake.stream({chat_chunk({{"content", "whole"}})});
  auto invoker = vorn_test::generic_invoker(fake, {.retry_config = vorn_test::fast_retries(1, 30.0)});
  EXPECT_EQ(vorn_test::stream_chat(invoker).output.text(), "whole");
  // Exactly two requests: the cut attempt and the retry.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
