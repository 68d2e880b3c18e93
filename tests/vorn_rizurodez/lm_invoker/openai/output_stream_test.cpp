// A streamed Responses reply: block events through the three tables, activities of
// finished items, streaming hooks, the output of the final event, and the errors a stream
// can report or suffer (an error event, a failed response, an early end).

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_support.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::RawProviderError;
using output_transformer::OutputTransformerChain;
using schema::LMOutput;
using vorn_test::ListedEvents;
using vorn_test::ReplyStateInvoker;

// One streamed call: a chain over a recording emitter, the events of a transcript, the
// streaming hooks, and what came out.
struct StreamRun {
  // Builds the invoker from the options and a chain with no transformers over a recording emitter;
  // the chain's first-chunk callback counts its calls on this object.
  explicit StreamRun(std::vector<Json> events, BaseLMInvoker::Options options = {})
      : invoker(ReplyStateInvoker::make(std::move(options))), listed{std::move(events)} {
    auto [emitter, handler] = vorn_test::recording_emitter();
    recorded = handler;
    chain = std::make_unique<OutputTransformerChain>(std::vector<std::unique_ptr<output_transformer::BaseOutputTransformer>>{},
                                                     emitter, [this] { ++first_chunk_calls; });
  }

  // Builds a new processor on each run from the hook lists as they are then, so tests can push
  // hooks after construction; it also takes the run's seeded random source.
  LMOutput run() {
    OpenAIOutputProcessor processor(*invoker, output_hooks, streaming_hooks, random);
    // listed.taken counts the events drawn from this source, which the tests use to see where
    // reading stopped.
    ResponseEventSource source = listed.source();
    return vorn_test::run(processor._process_streaming_output(source, *chain));
  }

  // Returns the exception the run raised, or null when it finished.
  std::exception_ptr failure() {
    try {
      run();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::shared_ptr<ReplyStateInvoker> invoker;
  ListedEvents listed;
  std::shared_ptr<vorn_test::RecordingEventHandler> recorded;
  std::unique_ptr<OutputTransformerChain> chain;
  int first_chunk_calls = 0;
  std::vector<OutputHooks> output_hooks;
  std::vector<StreamingHooks> streaming_hooks;
  vorn_core::SeededRandom random{7};
};

// The canonical text of a version 4 UUID: lower-case 8-4-4-4-12 hex groups.
bool is_uuid4(const std::string& id) {
  // Checks a length of 36, dashes exactly at 8, 13, 18 and 23, and lower-case hex elsewhere; index
  // 14 must be the version digit 4 and index 19 one of 8, 9, a or b.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(OpenAIStream, ReasoningAndTextBlocksEachUnderAFreshId) {
  StreamRun stream(vorn_test::stream_fixture("reasoning_text.sse"), {.thinking = true});
  std::vector<std::string> hooked;
  // The hook checks that it is given the very chain this run built, and records each event type in
  // order.
  stream.streaming_hooks.push_back([&](const Json& event, OutputTransformerChain& streamer) -> boost::asio::awaitable<void> {
    EXPECT_EQ(&streamer, stream.chain.get());
    hooked.push_back(event["type"].get<std::string>());
    co_return;
  });

  const LMOutput output = stream.run();

  const auto events = stream.recorded->events();
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.type);
  // Two thinking blocks, each a start, two deltas and an end, followed by one response block with
  // three deltas.
  const std::vector<std::string> thinking_block = {"thinking_start", "thinking", "thinking", "thinking_end"};
  std::vector<std::string> expected = thinking_block;
  expected.insert(expected.end(), thinking_block.begin(), thinking_block.end());
  for (const char* type : {"response_start", "response", "response", "response", "response_end"}) expected.push_back(type);
  EXPECT_EQ(types, expected);

  // Every event of a block carries the block's id; each start draws a new one.
  std::vector<std::string> block_ids;
  // Every event has an id: a start pushes a new block id, and every event must match the latest
  // one.
  for (const auto& event : events) {
    ASSERT_TRUE(event.id.has_value());
    if (event.type.ends_with("_start")) block_ids.push_back(*event.id);
    EXPECT_EQ(*event.id, block_ids.back()) << event.type;
  }
  // Three starts give three distinct ids, each a version 4 UUID.
  ASSERT_EQ(block_ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(block_ids.begin(), block_ids.end()).size(), 3u);
  for (const auto& id : block_ids) EXPECT_TRUE(is_uuid4(id)) << id;
  EXPECT_EQ(stream.recorded->joined_values("response"), "Héllo, wörld 🌍");

  // The output is the final event's response, not the deltas.
  EXPECT_EQ(output.text(), "Héllo, wörld 🌍");
  EXPECT_EQ(output.thinkings().size(), 2u);
  EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 64);
  EXPECT_EQ(output.finish_details["status"], "completed");

  // The first-chunk callback runs once per stream, not once per block.
  EXPECT_EQ(stream.first_chunk_calls, 1);
  // Hooks see every event, handled or not, in order.
  std::vector<std::string> all_types;
  for (const Json& event : stream.listed.events) all_types.push_back(event["type"].get<std::string>());
  EXPECT_EQ(hooked, all_types);
}

TEST(OpenAIStream, CodeBlocksAndTheCodeResult) {
  StreamRun stream(vorn_test::stream_fixture("code_interpreter.sse"));
  const LMOutput output = stream.run();

  const std::vector<std::string> expected = {"code_start", "code", "code", "code", "code_end",
                                             "response_start", "response", "response", "response_end"};
  // The code block comes before the response block, and its joined deltas give the whole code.
  EXPECT_EQ(stream.recorded->types(), expected);
  EXPECT_EQ(stream.recorded->joined_values("code"), "import math\nprint(math.pi)\nplot()");
  const auto results = output.code_exec_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].output.size(), 3u);
  EXPECT_EQ(output.text(), "Pi is about 3.14.");
}

TEST(OpenAIStream, FinishedSearchAndMcpItemsBecomeActivities) {
  StreamRun stream(vorn_test::stream_fixture("activities.sse"));
  const LMOutput output = stream.run();

  std::vector<Json> activities;
  std::set<std::string> ids;
  // Only activity events are kept; each needs its own UUID, and the id set checks that they are
  // distinct.
  for (const auto& event : stream.recorded->events()) {
    if (event.type != "activity") continue;
    activities.push_back(event.value);
    ASSERT_TRUE(event.id.has_value());
    EXPECT_TRUE(is_uuid4(*event.id));
    ids.insert(*event.id);
  }
  // The search without an action makes none.
  ASSERT_EQ(activities.size(), 4u);
  EXPECT_EQ(ids.size(), 4u);
  // A search activity carries its query and the list of sources, each with a type and a url.
  EXPECT_EQ(activities[0], (Json{{"type", "search"},
                                 {"query", "bridge opening year"},
                                 {"sources", Json::array({{{"type", "url"}, {"url", "https://example.org/history"}}})}}));
  // Listed tools keep their names and descriptions, with a null description kept as null.
  EXPECT_EQ(activities[1], (Json{{"type", "mcp_list_tools"},
                                 {"server_name", "docs"},
                                 {"tools", Json::array({{{"name", "search"}, {"description", "Search the docs"}},
                                                        {{"name", "fetch"}, {"description", nullptr}}})}}));
  EXPECT_EQ(activities[2],
            (Json{{"type", "mcp_call"}, {"server_name", "docs"}, {"tool_name", "search"}, {"args", {{"query", "retry policy"}}}}));
  EXPECT_EQ(activities[3], (Json{{"type", "mcp_call"}, {"server_name", "docs"}, {"tool_name", "ping"}, {"args", Json::object()}}));

  // Activities are only emitted events: the output still takes the MCP calls and the citation from
  // the final response.
  EXPECT_EQ(output.mcp_calls().size(), 2u);
  EXPECT_EQ(output.citations().size(), 1u);
}

TEST(OpenAIStream, ToolListingWithoutToolsAndIncompleteReplies) {
  const Json listing = {{"type", "mcp_list_tools"}, {"id", "l1"}, {"server_label", "empty"}, {"tools", Json::array()}};
  const Json incomplete = vorn_test::stream_fixture("incomplete.sse").back();
  // The whole stream is two events: a finished listing item, then the final event of the
  // incomplete fixture.
  StreamRun stream({{{"type", "response.output_item.done"}, {"item", listing}}, incomplete});
  const LMOutput output = stream.run();
  const auto events = stream.recorded->events();
  // The only event emitted is the listing's activity; the final event's text adds no block events.
  ASSERT_EQ(events.size(), 1u);
  // The item's server_label becomes server_name, and an empty tools list stays empty.
  EXPECT_EQ(events[0].value, (Json{{"type", "mcp_list_tools"}, {"server_name", "empty"}, {"tools", Json::array()}}));
  EXPECT_EQ(output.text(), "Once upon a time");
  EXPECT_EQ(output.finish_details.dump(), R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})");
}

TEST(OpenAIStream, BlockIdsFollowTheLastStart) {
  const Json completed = {{"type", "response.completed"},
                          {"response", {{"status", "completed"}, {"output", Json::array()}, {"usage", nullptr}}}};
  // A delta before any start, a thinking start, then two text parts, the first closed by a done
  // event and the second left open, then an empty final reply.
  StreamRun stream({
      {{"type", "response.output_text.delta"}, {"delta", "early"}},
      {{"type", "response.reasoning_summary_part.added"}},
      {{"type", "response.content_part.added"}},
      {{"type", "response.output_text.delta"}, {"delta", "a"}},
      {{"type", "response.output_text.done"}},
      {{"type", "response.content_part.added"}},
      {{"type", "response.output_text.delta"}, {"delta", "b"}},
      completed,
  });
  stream.run();
  const auto events = stream.recorded->events();
  // Seven events: the early delta, thinking_start, response_start, delta a, the event from
  // output_text.done, a second response_start and delta b. The final event adds none.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].id, "");  // content before any start
  EXPECT_EQ(events[1].type, "thinking_start");
  EXPECT_EQ(events[2].type, "response_start");
  // Each start draws a new id, and later events take the latest start's id, whatever the kind of
  // block.
  EXPECT_NE(events[2].id, events[1].id);
  EXPECT_EQ(events[3].id, events[2].id);
  EXPECT_EQ(events[4].id, events[2].id);
  EXPECT_EQ(events[5].type, "response_start");
  EXPECT_NE(events[5].id, events[2].id);
  EXPECT_EQ(events[6].id, events[5].id);
}

TEST(OpenAIStream, ErrorEventsAndFailedRepliesRaiseTheEmbeddedError) {
  struct Case {
    const char* fixture;
    std::string text;
    Json code;
    std::vector<std::string> emitted_before;
    int first_chunk_calls;
  };
  // The error stream emits a response block start and delta before failing; the failed stream
  // emits nothing, yet in both the first-chunk callback has run once.
  const Case cases[] = {
      {"error.sse", "Rate limit reached for requests. Please try again in 2s.", "rate_limit_exceeded",
       {"response_start", "response"}, 1},
      {"failed.sse", "The model failed to generate a response.", "server_error", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    StreamRun stream(vorn_test::stream_fixture(c.fixture));
    int hooked = 0;
    stream.streaming_hooks.push_back([&](const Json&, OutputTransformerChain&) -> boost::asio::awaitable<void> {
      ++hooked;
      co_return;
    });
    const auto error = stream.failure();
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const RawProviderError& raw) {
      EXPECT_EQ(raw.what(), c.text);
      EXPECT_EQ(*raw.attribute("code"), c.code);
    }
    EXPECT_EQ(stream.recorded->types(), c.emitted_before);
    EXPECT_EQ(stream.first_chunk_calls, c.first_chunk_calls);
    // The raising event reaches no hook.
    EXPECT_EQ(hooked, static_cast<int>(stream.listed.events.size()) - 1);
  }

  // The error translator reads it like a failure of the client.
  const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
  StreamRun limited(vorn_test::stream_fixture("error.sse"));
  EXPECT_THROW(std::rethrow_exception(translator(limited.failure())), exceptions::ProviderRateLimitError);

  // An error as the first event: the first-chunk callback never runs.
  StreamRun first(std::vector<Json>{Json{{"type", "error"}, {"code", nullptr}, {"message", "boom"}}});
  // When the first event is an error, the first-chunk callback never runs, unlike in the two
  // fixtures above.
  EXPECT_TRUE(first.failure());
  EXPECT_EQ(first.first_chunk_calls, 0);
}

TEST(OpenAIStream, AStreamEndingBeforeItsFinalEventIsARetryableConnectionError) {
  StreamRun stream(vorn_test::stream_fixture("truncated.sse"));
  try {
    stream.run();
    FAIL() << "no error";
  } catch (const exceptions::APIConnectionError& error) {
    // The message names the invoker and asks the caller to try again.
    EXPECT_STREQ(error.what(),
                 "[OpenAILMInvoker] The response stream ended before the provider sent its final event. "
                 "Please try again later.");
    EXPECT_TRUE(error.is_retryable());
    // A package error passes the translator as it is.
    const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
    const auto same = std::current_exception();
    // The translator returns the very same exception_ptr for an error of the package.
    EXPECT_EQ(translator(same), same);
  }
  // What was streamed before the end stays emitted.
  EXPECT_EQ(stream.recorded->types(), (std::vector<std::string>{"response_start", "response"}));
  // The whole transcript was read before the error was raised, so the end of the stream itself is
  // the cause.
  EXPECT_EQ(stream.listed.taken, stream.listed.events.size());

  StreamRun empty(std::vector<Json>{});
  // An empty stream fails the same way, since it has no final event.
  EXPECT_THROW(empty.run(), exceptions::APIConnectionError);
}

TEST(OpenAIStream, AFailingHookOrEmitterEndsTheStream) {
  StreamRun hooked(vorn_test::stream_fixture("reasoning_text.sse"));
  hooked.streaming_hooks.push_back([](const Json& event, OutputTransformerChain&) -> boost::asio::awaitable<void> {
    if (event["type"] == "response.in_progress") throw std::runtime_error("hook failed");
    co_return;
  });
  EXPECT_THROW(hooked.run(), std::runtime_error);
  // A taken count of 2 shows that the source was read no further than the event whose hook raised.
  EXPECT_EQ(hooked.listed.taken, 2u);

  // A chain without an emitter refuses the first block event.
  StreamRun silent(vorn_test::stream_fixture("reasoning_text.sse"), {.thinking = true});
  // Thinking is on so that the fixture's reasoning gives a block event, which the chain without an
  // emitter refuses with RizurodezValueError.
  silent.chain->event_emitter = nullptr;
  EXPECT_THROW(silent.run(), exceptions::RizurodezValueError);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
