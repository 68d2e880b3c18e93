/*
 * Tests streamed Google calls: how parts arriving across chunks are grouped into output items and
 * matching start/delta/end events, where code results and citations land, and when a stream counts
 * as failed. Each test queues chunks on GoogleInvokerFake, then runs stream_call, which attaches a
 * recording event emitter; that emitter is what turns the call into a streamGenerateContent
 * request. The last test shows that a response schema overrides this and sends a plain
 * generateContent request.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "google_fixture.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using vorn_test::google_reply;

// Wraps parts as one stream chunk; a non-empty finish reason marks it as the closing chunk that
// carries usage.
Json chunk(Json parts, std::string finish = "") {
  Json reply = google_reply(std::move(parts), std::move(finish), finish.empty() ? Json(nullptr) : vorn_test::google_usage(8, 4));
  return reply;
}
Json text_part(std::string text) { return Json{{"text", std::move(text)}}; }

struct Streamed {
  LMOutput output;
  std::vector<vorn_core::Event> events;
  std::vector<std::string> types;
};

// A fresh invoker per call, with the recording emitter set in the call options, returning the
// output along with every recorded event and its type.
Streamed stream_call(vorn_test::GoogleInvokerFake& fake, GoogleLMInvoker::Options options = {}) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  auto invoker = fake.invoker(std::move(options));
  Streamed streamed;
  streamed.output = vorn_test::run(invoker->invoke("Go", call));
  streamed.events = recorded->events();
  streamed.types = recorded->types();
  return streamed;
}

TEST(GoogleStream, TextAcrossChunksIsOneBlockAndAToolCallClosesIt) {
  vorn_test::GoogleInvokerFake fake;
  fake.google.stream({chunk(Json::array({text_part("Hel")})), chunk(Json::array({text_part("lo")})),
                      chunk(Json::array({Json{{"functionCall", {{"name", "weather"}, {"args", {{"city", "Oslo"}}}}}}})),
                      chunk(Json::array({text_part("After.")}), "STOP")});
  auto streamed = stream_call(fake, {.tools = {vorn_test::google_weather_tool()}});

  EXPECT_EQ(fake.google.generate_requests().back().path, "/v1beta/models/gemini-test:streamGenerateContent");
  // Consecutive text deltas share one block; the tool call ends it, and later text opens a new
  // block with a new id.
  EXPECT_EQ(streamed.types, (std::vector<std::string>{"response_start", "response", "response", "response_end",
                                                      "response_start", "response", "response_end"}));
  EXPECT_EQ(streamed.events[0].id, streamed.events[3].id);
  EXPECT_NE(streamed.events[0].id, streamed.events[4].id);
  EXPECT_EQ(vorn_test::google_item_types(streamed.output), (std::vector<std::string>{"text", "tool_call", "text"}));
  EXPECT_EQ(streamed.output.texts(), (std::vector<std::string>{"Hello", "After."}));
  ASSERT_TRUE(streamed.output.token_usage.has_value());
  EXPECT_EQ(streamed.output.token_usage->input_tokens, 8);
  EXPECT_EQ(streamed.output.finish_details["finish_reason"], "STOP");
}

TEST(GoogleStream, ThoughtsAreBlocksOfTheirOwnBetweenTextBlocks) {
  vorn_test::GoogleInvokerFake fake;
  // All three parts come in one chunk, but the thought still splits the text into two blocks.
  fake.google.stream({chunk(Json::array({text_part("A"), Json{{"text", "hmm"}, {"thought", true}}, text_part("B")}), "STOP")});
  auto streamed = stream_call(fake, {.thinking = ThinkingInput(true)});
  EXPECT_EQ(streamed.types, (std::vector<std::string>{"response_start", "response", "response_end", "thinking_start",
                                                      "thinking", "thinking_end", "response_start", "response",
                                                      "response_end"}));
  EXPECT_EQ(vorn_test::google_item_types(streamed.output), (std::vector<std::string>{"text", "thinking", "text"}));
}

TEST(GoogleStream, CodeExecutionClosesOpenTextSoItemsAndEventsKeepTheReplysOrder) {
  vorn_test::GoogleInvokerFake fake;
  // The executable code and its result arrive in separate chunks, yet form one code block and one
  // item.
  fake.google.stream({chunk(Json::array({text_part("Let me compute.")})),
                      chunk(Json::array({Json{{"executableCode", {{"language", "PYTHON"}, {"code", "print(6*7)"}}}}})),
                      chunk(Json::array({Json{{"codeExecutionResult", {{"outcome", "OUTCOME_OK"}, {"output", "42\n"}}}}})),
                      chunk(Json::array({text_part("It is 42.")}), "STOP")});
  auto streamed = stream_call(fake, {.tools = {schema::NativeTool::code_interpreter()}});
  EXPECT_EQ(streamed.types, (std::vector<std::string>{"response_start", "response", "response_end", "code_start", "code",
                                                      "code_end", "response_start", "response", "response_end"}));
  EXPECT_EQ(vorn_test::google_item_types(streamed.output), (std::vector<std::string>{"text", "code_exec_result", "text"}));
  auto code = streamed.output.code_exec_results();
  EXPECT_EQ(code[0].code, "print(6*7)");
  ASSERT_EQ(code[0].output.size(), 1u);
  EXPECT_EQ(std::get<std::string>(code[0].output[0]), "42\n");
}

TEST(GoogleStream, CitationsFollowEveryOtherItem) {
  vorn_test::GoogleInvokerFake fake;
  Json grounded = chunk(Json::array({text_part("Cited.")}), "STOP");
  // The same grounding comes in both chunks and each copy adds a citation, giving two, placed
  // after the joined text.
  grounded["candidates"][0]["groundingMetadata"] = {{"groundingChunks", {{{"web", {{"uri", "https://a.example"}}}}}}};
  Json first = chunk(Json::array({text_part("Text ")}));
  first["candidates"][0]["groundingMetadata"] = grounded["candidates"][0]["groundingMetadata"];
  fake.google.stream({first, grounded});
  auto streamed = stream_call(fake);
  EXPECT_EQ(vorn_test::google_item_types(streamed.output), (std::vector<std::string>{"text", "citation", "citation"}));
  EXPECT_EQ(streamed.output.text(), "Text Cited.");
}

TEST(GoogleStream, ACutStreamIsAnErrorNotAShortAnswer) {
  for (bool drop_connection : {false, true}) {
    vorn_test::GoogleInvokerFake fake;
    // Run once with the stream simply ending without a finish reason and once with the connection
    // dropped; both count as errors.
    fake.google.stream({chunk(Json::array({text_part("Half an ans")}))}, drop_connection);
    EXPECT_THROW(stream_call(fake), exceptions::BaseInvokerError) << drop_connection;
  }
}

TEST(GoogleStream, AResponseSchemaTurnsStreamingOff) {
  vorn_test::GoogleInvokerFake fake;
  fake.google.reply(google_reply(Json::array({text_part("{\"a\": 1}")})));
  auto streamed = stream_call(fake, {.response_schema = Json{{"type", "object"}}});
  // An emitter is set, yet no events appear because the call fell back to a plain request.
  EXPECT_TRUE(streamed.events.empty());
  EXPECT_EQ(fake.google.generate_requests().back().path, "/v1beta/models/gemini-test:generateContent");
  EXPECT_EQ(std::get<Json>(*streamed.output.structured_output()), (Json{{"a", 1}}));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
