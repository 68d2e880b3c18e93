// Datasaur replies: text, "contexts" as citations (off by default), analytics, and streams
// cut at every chunk that carries contexts; streams are also read in 1-, 7- and 13-byte pieces.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chat_completions_fake.hpp"
#include "support/datasaur_fake.hpp"
#include "support/error_message.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using vorn_test::chat_chunk;
using vorn_test::ChatCompletionsFake;
using vorn_test::contexts_chunk;
using vorn_test::datasaur_context;

// Each test builds its invoker on its own fake with key "dk" and chooses whether contexts become
// citations.
std::shared_ptr<DatasaurLMInvoker> invoker_on(const ChatCompletionsFake& fake, bool citations) {
  return DatasaurLMInvoker::create({.base_url = fake.base_url(), .api_key = "dk", .citations = citations});
}

// "text:<text>" or "citation:<id>" per item, in order.
std::vector<std::string> items_of(const LMOutput& output) {
  std::vector<std::string> items;
  // Each output item holds either text or a chunk; items of any other kind are skipped, so they do
  // not show in the comparison.
  for (const auto& item : output.outputs) {
    if (const auto* text = std::get_if<std::string>(&item.output)) items.push_back("text:" + *text);
    // Citations are recorded by their chunk id, so order and identity are compared but not their
    // content.
    if (const auto* chunk = std::get_if<vorn_core::Chunk>(&item.output)) items.push_back("citation:" + chunk->id);
  }
  return items;
}

// Streamed keeps both the final output and the events recorded during one streamed call.
struct Streamed {
  LMOutput output;
  std::vector<vorn_core::Event> events;
};

// The event emitter is what makes the call stream. The recorded events are read only after the
// call has completed.
Streamed stream_call(const std::shared_ptr<DatasaurLMInvoker>& invoker) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  LMOutput output = vorn_test::run(invoker->invoke("Hi", call));
  return {std::move(output), recorded->events()};
}

// "start|content:<value>|end" with block letters in order of first appearance.
std::vector<std::string> event_shape(const std::vector<vorn_core::Event>& events) {
  std::vector<std::string> shape;
  std::vector<std::string> ids;
  for (const auto& event : events) {
    // Events without an id all share the empty-string id, and so share one block letter.
    const std::string id = event.id.value_or("");
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end()) {
      ids.push_back(id);
      // An id seen for the first time gets the next letter: the first id is A, the second B.
      found = ids.end() - 1;
    }
    const char block = static_cast<char>('A' + (found - ids.begin()));
    std::string entry = event.type + "@" + block;
    // Only "response" events carry a string value, which is appended after a colon.
    if (event.type == "response") entry += ":" + event.value.get<std::string>();
    shape.push_back(entry);
  }
  return shape;
}

// Without streaming, texts come first in choice order, then one citation per context. With
// citations off the contexts are ignored, and empty or absent content yields no text item.
TEST(DatasaurOutput, CompletionsGiveTextsThenCitations) {
  struct Case {
    const char* name;
    Json completion;
    bool citations;
    std::vector<std::string> items;
  };
  // Two choices share one contexts list. With citations off, the list must add nothing to the
  // output.
  const Json two_choices = vorn_test::chat_completion(
      std::vector<Json>{vorn_test::assistant_message("One."), vorn_test::assistant_message("Two.")}, nullptr,
      {{"contexts", Json::array({datasaur_context("c1", "first")})}});
  const Case cases[] = {
      {"two choices, citations off", two_choices, false, {"text:One.", "text:Two."}},
      {"text and two contexts", vorn_test::datasaur_completion("Paris.", {datasaur_context("c1", "a"), datasaur_context("c2", "b")}),
       true, {"text:Paris.", "citation:c1", "citation:c2"}},
      {"empty contexts", vorn_test::datasaur_completion("Paris.", {}), true, {"text:Paris."}},
      {"empty content", vorn_test::chat_completion(vorn_test::assistant_message("")), true, {}},
      {"absent content", vorn_test::chat_completion(Json{{"role", "assistant"}}), true, {}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ChatCompletionsFake fake("/v1");
    fake.reply(test_case.completion);
    EXPECT_EQ(items_of(vorn_test::run(invoker_on(fake, test_case.citations)->invoke("Hi"))), test_case.items);
  }
}

// A context becomes a citation carrying its content, metadata and score. Usage and the "stop"
// finish reason are read from the same completion.
TEST(DatasaurOutput, CitationsKeepTheContextsMembers) {
  ChatCompletionsFake fake("/v1");
  fake.reply(vorn_test::datasaur_completion("Paris.", {datasaur_context("c1", "Paris is the capital.", 0.75)},
                                            vorn_test::usage(9, 3)));
  const LMOutput output = vorn_test::run(invoker_on(fake, true)->invoke("Hi"));
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0].content, "Paris is the capital.");
  EXPECT_EQ(citations[0].metadata, (Json{{"source", "c1.pdf"}}));
  EXPECT_EQ(citations[0].score, 0.75);
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 9);
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
}

// Three malformed contexts are tried: a bare string, a numeric id, and metadata that is not a
// mapping. Each must give InvokerRuntimeError with the same message.
TEST(DatasaurOutput, MalformedContextsAreTypedErrors) {
  for (const Json& context : {Json("just text"), Json{{"id", 5}}, Json{{"metadata", "x"}}}) {
    SCOPED_TRACE(context.dump());
    ChatCompletionsFake fake("/v1");
    fake.reply(vorn_test::chat_completion(vorn_test::assistant_message("x"), nullptr, {{"contexts", Json::array({context})}}));
    EXPECT_EQ(vorn_test::message_of<exceptions::InvokerRuntimeError>([&] { vorn_test::run(invoker_on(fake, true)->invoke("Hi")); }),
              "[DatasaurLMInvoker] The model provider returned a malformed response: a context is not a valid citation.");
  }
}

// With citations on, a contexts chunk closes the current response block and the next text opens
// block B. The citations then sit between two text items, "Par" + "is" = "Paris" and " indeed.".
// With citations off, the chunk is ignored and one block holds all the text.
TEST(DatasaurStream, ContextsCutTheResponseIntoBlocks) {
  const std::vector<Json> chunks = {
      chat_chunk({{"content", "Par"}}), chat_chunk({{"content", "is"}}),
      contexts_chunk({datasaur_context("c1", "a"), datasaur_context("c2", "b")}),
      chat_chunk({{"content", " indeed."}}, "stop")};
  struct Case {
    bool citations;
    std::vector<std::string> events;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {true,
       {"response_start@A", "response@A:Par", "response@A:is", "response_end@A", "response_start@B", "response@B: indeed.",
        "response_end@B"},
       {"text:Paris", "citation:c1", "citation:c2", "text: indeed."}},
      {false,
       {"response_start@A", "response@A:Par", "response@A:is", "response@A: indeed.", "response_end@A"},
       {"text:Paris indeed."}},
  };
  for (const auto& test_case : cases) {
    // The same expectations must hold for every piece size, so parsing must not depend on where
    // chunk boundaries fall inside the bytes.
    for (std::size_t piece_size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
      SCOPED_TRACE(std::to_string(test_case.citations) + " pieces of " + std::to_string(piece_size));
      ChatCompletionsFake fake("/v1");
      fake.stream(chunks, {.piece_size = piece_size});
      const Streamed streamed = stream_call(invoker_on(fake, test_case.citations));
      EXPECT_EQ(event_shape(streamed.events), test_case.events);
      EXPECT_EQ(items_of(streamed.output), test_case.items);
      // The finish reason comes from the last chunk in every variant.
      EXPECT_EQ(streamed.output.finish_details, (Json{{"finish_reason", "stop"}}));
    }
  }
}

// Contexts that arrive before any text give citations but no events, and two contexts chunks in a
// row open no empty block. A chunk with both text and contexts gives its content event, then the
// end of block A, then its citation.
TEST(DatasaurStream, CitationsBeforeTextAndInARow) {
  ChatCompletionsFake fake("/v1");
  fake.stream({contexts_chunk({datasaur_context("c1", "a")}), contexts_chunk({datasaur_context("c2", "b")}),
               chat_chunk({{"content", "Yes."}}),
               // Text and contexts in one chunk: the content event, then the end, then the citations.
               Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", " Sure."}}}, {"finish_reason", nullptr}}})},
                    {"contexts", Json::array({datasaur_context("c3", "c")})}}});
  const Streamed streamed = stream_call(invoker_on(fake, true));
  // "Yes." and " Sure." join into one text item because no contexts-only chunk came between them.
  EXPECT_EQ(items_of(streamed.output), (std::vector<std::string>{"citation:c1", "citation:c2", "text:Yes. Sure.", "citation:c3"}));
  EXPECT_EQ(event_shape(streamed.events),
            (std::vector<std::string>{"response_start@A", "response@A:Yes.", "response@A: Sure.", "response_end@A"}));
}

// Usage arrives in a final usage-only chunk and is still read, although the request never asks for
// it through stream_options.
TEST(DatasaurStream, UsageIsReadFromEveryChunkIncludingUsageOnlyOnes) {
  ChatCompletionsFake fake("/v1");
  fake.stream({chat_chunk({{"content", "Hi"}}, "stop"), vorn_test::usage_chunk(vorn_test::usage(11, 4))});
  const Streamed streamed = stream_call(invoker_on(fake, false));
  ASSERT_TRUE(streamed.output.token_usage);
  EXPECT_EQ(streamed.output.token_usage->input_tokens, 11);
  EXPECT_EQ(streamed.output.token_usage->output_tokens, 4);
  EXPECT_EQ(streamed.output.finish_details, (Json{{"finish_reason", "stop"}}));
  EXPECT_FALSE(fake.last_body().contains("stream_options"));
}

// An empty stream yields no outputs and no events. An error object in mid-stream raises a
// BaseInvokerError. A stream that ends without its done marker raises APIConnectionError.
TEST(DatasaurStream, EmptyStreamsErrorsAndCutStreams) {
  {
    ChatCompletionsFake fake("/v1");
    fake.stream({});
    const Streamed streamed = stream_call(invoker_on(fake, true));
    EXPECT_TRUE(streamed.output.outputs.empty());
    EXPECT_TRUE(streamed.events.empty());
  }
  {
    ChatCompletionsFake fake("/v1");
    fake.stream({chat_chunk({{"content", "Hi"}}), Json{{"error", {{"message", "overloaded"}, {"code", 503}}}}});
    EXPECT_THROW(stream_call(invoker_on(fake, false)), exceptions::BaseInvokerError);
  }
  {
    ChatCompletionsFake fake("/v1");
    // done = false leaves the stream cut short after a normal chunk, so the text already received
    // does not save the call.
    fake.stream({chat_chunk({{"content", "Hi"}})}, {.done = false});
    EXPECT_THROW(stream_call(invoker_on(fake, false)), exceptions::APIConnectionError);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
