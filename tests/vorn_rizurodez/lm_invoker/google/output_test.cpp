/*
 * Tests how the Google invoker turns a provider reply into LMOutput items, citations, token usage
 * and finish details, and how whole calls against the fake handle lenient structured output,
 * blocked prompts, empty replies and HTTP errors. Most tests build a reply with google_reply and
 * feed it straight to standard_output through the test peer, so no request is made. The rest go
 * through GoogleInvokerFake and invoke, which sends the request, runs the tool loop and applies
 * the usage checks. The final test queues two replies so that the second request shows how tool
 * results are sent back.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "google_fixture.hpp"
#include "pystyle/base64.hpp"
#include "support/google_lm_invoker_test_peer.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using schema::Message;
using vorn_test::google_reply;
using vorn_test::google_usage;
using vorn_test::GoogleLMInvokerTestPeer;

// Three grounding chunks: a retrieved passage, a web page, and one chunk carrying both kinds. Each
// kind in a chunk becomes its own citation, so this metadata yields four citations.
Json grounding() {
  return Json::parse(R"({"groundingChunks": [
    {"retrievedContext": {"uri": "fileSearchStores/s/doc", "title": "Doc", "text": "The passage.", "documentName": "d1"}},
    {"web": {"uri": "https://example.com", "title": "Example"}},
    {"retrievedContext": {"text": "Second."}, "web": {"uri": "https://b.example"}}
  ], "groundingSupports": [{"segment": {}}]})");
}

TEST(GoogleOutput, AWholeReplyBecomesItemsInPartOrderThenCitationsUsageAndFinish) {
  // Thinking and the code interpreter have to be switched on here, or their parts would be dropped
  // as in the next test.
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash",
                                          .tools = {vorn_test::google_weather_tool(), schema::NativeTool::code_interpreter()},
                                          .thinking = ThinkingInput(true)});
  // Parts in reply order; the expected items show that the executable code and its first result
  // merge into one code_exec_result item.
  Json reply = google_reply(Json::parse(R"J([
    {"text": "Thinking first.", "thought": true, "thoughtSignature": "c2ln"},
    {"text": "Two lookups."},
    {"functionCall": {"name": "weather", "args": {"city": "Oslo"}}, "thoughtSignature": "AXNpZ/8="},
    {"functionCall": {"name": "weather", "args": {"city": "Rome"}}},
    {"functionCall": {"id": "fc-9", "name": "weather", "args": {"city": "Bern"}}},
    {"executableCode": {"language": "PYTHON", "code": "print(1)"}},
    {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": "1\n"}},
    {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": "again\n"}},
    {"text": "Done."}
  ])J"), "STOP", google_usage(10, 20, 7, 4, 5));
  reply["candidates"][0]["groundingMetadata"] = grounding();
  // The peer calls the invoker's reply parser directly, so this test sends no HTTP request.
  LMOutput output = GoogleLMInvokerTestPeer(*invoker).standard_output(reply);

  // Citations come after every part-derived item, in grounding-chunk order, even though the
  // metadata sits beside the parts.
  EXPECT_EQ(vorn_test::google_item_types(output), (std::vector<std::string>{"thinking", "text", "tool_call", "tool_call", "tool_call",
                                                          "code_exec_result", "text", "citation", "citation",
                                                          "citation", "citation"}));
  EXPECT_EQ(output.thinkings()[0].thinking, "Thinking first.");
  auto calls = output.tool_calls();
  EXPECT_EQ(calls[0].name, "weather");
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}}));
  // The base64 thoughtSignature is decoded into raw bytes in data, so the expected string is built
  // with an explicit length of 5 to keep the non-ASCII byte.
  EXPECT_EQ(calls[0].data, std::string("\x01sig\xff", 5));
  EXPECT_EQ(calls[1].data, std::nullopt);
  // Two calls of one function keep apart: the provider's id, or one of our own.
  EXPECT_NE(calls[0].id, calls[1].id);
  // A generated id must not fall back to the function name, or two calls of the same function
  // would clash.
  EXPECT_NE(calls[0].id, "weather");
  EXPECT_EQ(calls[2].id, "fc-9");
  auto code = output.code_exec_results();
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].code, "print(1)");
  // The provider gives code execution no id, and the item keeps an empty one.
  EXPECT_EQ(code[0].id, "");
  ASSERT_EQ(code[0].output.size(), 1u);  // the second result finds no waiting item

  auto citations = output.citations();
  EXPECT_EQ(citations[0].content, "The passage.");
  EXPECT_EQ(citations[0].metadata, (Json{{"uri", "fileSearchStores/s/doc"}, {"title", "Doc"}, {"document_name", "d1"}}));
  // A web-only chunk carries no passage text, so content stays JSON null rather than an empty
  // string.
  EXPECT_TRUE(citations[1].content.is_null());
  EXPECT_EQ(citations[1].metadata, (Json{{"uri", "https://example.com"}, {"title", "Example"}}));
  EXPECT_EQ(citations[2].content, "Second.");
  EXPECT_EQ(citations[3].metadata["uri"], "https://b.example");

  ASSERT_TRUE(output.token_usage.has_value());
  // Both totals are derived from the five counts given to google_usage, not copied from any single
  // one of them.
  EXPECT_EQ(output.token_usage->input_tokens, 15);
  EXPECT_EQ(output.token_usage->output_tokens, 27);
  // finish_message is present as null when the candidate gives none, so consumers can read the key
  // without checking for it.
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "STOP"}, {"finish_message", nullptr}}));
}

TEST(GoogleOutput, PartsOutsideTheInvokersSettingsAreIgnored) {
  // A plain text model with no tools and no thinking: only non-empty text survives.
  auto plain = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"});
  Json reply = google_reply(Json::parse(R"J([
    {"text": "hidden thought", "thought": true},
    {"functionCall": {"name": "weather", "args": {}}},
    {"inlineData": {"mimeType": "image/png", "data": "iVBORw0KGgo="}},
    {"videoMetadata": {"fps": 1}},
    {"text": ""},
    {"text": "Visible."}
  ])J"));
  // In order, these parts are dropped as a thought, a call to an undeclared tool, image data on a
  // non-image model, video metadata and empty text.
  LMOutput output = GoogleLMInvokerTestPeer(*plain).standard_output(reply);
  EXPECT_EQ(vorn_test::google_item_types(output), (std::vector<std::string>{"text"}));
  EXPECT_EQ(output.text(), "Visible.");
}

TEST(GoogleOutput, AnImageModelKeepsGeneratedImages) {
  // The image model name is what makes the parser keep inlineData parts as attachments.
  auto image = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash-image"});
  // An explicit length of 33 is needed because the bytes contain NULs that would end a C string
  // early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  // The declared MIME type is deliberately wrong, so the test can check that the bytes decide it.
  Json reply = google_reply(Json::array({Json{{"inlineData", {{"mimeType", "image/jpeg"}, {"data", pystyle::b64encode(png)}}}}}));
  LMOutput output = GoogleLMInvokerTestPeer(*image).standard_output(reply);
  ASSERT_EQ(output.attachments().size(), 1u);
  EXPECT_EQ(output.attachments()[0]->mime_type, "image/png");  // detected from the bytes
  EXPECT_EQ(output.attachments()[0]->data, png);
}

TEST(GoogleOutput, UsageThatDoesNotAddUpIsMarkedInvalidAndTheAnswerStands) {
  vorn_test::GoogleInvokerFake fake;
  vorn_test::LogCapture logs;
  // Counts chosen so that they do not add up; the text is still returned as the answer.
  fake.google.reply(google_reply(Json::array({Json{{"text", "Fine answer."}}}), "STOP", google_usage(3, 2, 0, 9)));
  auto output = vorn_test::run(fake.invoker()->invoke("Hi"));
  EXPECT_EQ(output.text(), "Fine answer.");
  // Invalid usage is dropped rather than reported partly wrong, and the metadata flag and the
  // warning record why.
  EXPECT_FALSE(output.token_usage.has_value());
  EXPECT_EQ(output.metadata.value("vorn.usage.status", ""), "invalid");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "Invalid token usage"));
}

TEST(GoogleOutput, StructuredOutputIsParsedLeniently) {
  vorn_test::GoogleInvokerFake fake;
  // A fenced code block with a trailing comma still parses, which is what "leniently" means here.
  fake.google.reply(google_reply(Json::array({Json{{"text", "```json\n{\"name\": \"Ann\",}\n```"}}})));
  auto invoker = fake.invoker({.response_schema = Json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}});
  auto output = vorn_test::run(invoker->invoke("Who?"));
  ASSERT_TRUE(output.structured_output().has_value());
  EXPECT_EQ(std::get<Json>(*output.structured_output()), (Json{{"name", "Ann"}}));
  // The schema also changes the request: a JSON MIME type, and the schema passed through as
  // responseJsonSchema.
  Json config = fake.google.generate_bodies().back()["generationConfig"];
  EXPECT_EQ(config["responseMimeType"], "application/json");
  EXPECT_EQ(config["responseJsonSchema"]["properties"]["name"]["type"], "string");

  // The schema asks for an object, so a JSON array answer is rejected with an error instead of
  // being returned.
  fake.google.reply(google_reply(Json::array({Json{{"text", "[1, 2]"}}})));
  EXPECT_THROW(vorn_test::run(invoker->invoke("Who?")), exceptions::BaseRizurodezError);
}

TEST(GoogleOutput, ABlockedPromptSaysWhyAndASilentReplyIsAnError) {
  vorn_test::GoogleInvokerFake fake;
  // No candidates, only promptFeedback: the block reason and its message become the finish
  // details.
  fake.google.reply(Json::parse(
      R"({"promptFeedback": {"blockReason": "SAFETY", "blockReasonMessage": "Unsafe."}, "usageMetadata": {"promptTokenCount": 4}})"));
  auto output = vorn_test::run(fake.invoker()->invoke("Hi"));
  EXPECT_TRUE(output.outputs.empty());
  // promptTokenCount is sent, yet no usage is reported for a blocked prompt.
  EXPECT_FALSE(output.token_usage.has_value());
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "SAFETY"}, {"finish_message", "Unsafe."}}));

  // A reply with neither candidates nor feedback has nothing to report and raises an error.
  fake.google.reply(Json::parse(R"({"modelVersion": "x"})"));
  EXPECT_THROW(vorn_test::run(fake.invoker()->invoke("Hi")), exceptions::InvokerRuntimeError);

  // A truncated answer is not an error; its finish reason is passed through unchanged.
  fake.google.reply(google_reply(Json::array({Json{{"text", "Cut short"}}}), "MAX_TOKENS"));
  EXPECT_EQ(vorn_test::run(fake.invoker()->invoke("Hi")).finish_details["finish_reason"], "MAX_TOKENS");
}

TEST(GoogleOutput, ProviderErrorsAreTranslated) {
  struct Case {
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{429, "VORN-INF-RATE-LIMIT"}, {400, "VORN-INF-INVALID-ARGS"},
                                         {403, "VORN-INF-AUTH"}}) {
    // Each status gets a fresh fake, so no failure queued for one case carries over into the next.
    vorn_test::GoogleInvokerFake fake;
    fake.google.fail(c.status, {{"error", {{"code", c.status}, {"message", "no"}, {"status", "X"}}}});
    try {
      vorn_test::run(fake.invoker()->invoke("Hi"));
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.code(), c.code) << c.status;
      // The error message must never echo the API key that was sent with the request.
      EXPECT_EQ(std::string(error.what()).find(vorn_test::kGoogleTestKey), std::string::npos);
    }
  }
}

TEST(GoogleToolLoop, ResultsGoBackAsFunctionResponsesNamedByTheirCall) {
  vorn_test::GoogleInvokerFake fake;
  // Two calls of the same function with no provider ids, the first carrying a signature, then the
  // final text.
  fake.google.replies({google_reply(Json::parse(R"J([
                         {"functionCall": {"name": "weather", "args": {"city": "Oslo"}}, "thoughtSignature": "c2ln"},
                         {"functionCall": {"name": "weather", "args": {"city": "Rome"}}}])J")),
                       vorn_test::google_text_reply("Sunny in both.")});
  auto invoker = fake.invoker({.tools = {vorn_test::google_weather_tool()}});
  InvokeOptions options;
  // The tool round counts as a call, so max_calls must allow at least two requests here.
  options.max_calls = 3;
  auto output = vorn_test::run(invoker->invoke("Weather?", options));
  EXPECT_EQ(output.text(), "Sunny in both.");
  ASSERT_EQ(fake.google.generate_bodies().size(), 2u);
  Json contents = fake.google.generate_bodies()[1]["contents"];
  // The model turn is echoed back with its parts and signature intact, and each result is named by
  // the function of its call; no id is sent because the provider gave none.
  EXPECT_EQ(contents, Json::parse(R"J([
    {"role": "user", "parts": [{"text": "Weather?"}]},
    {"role": "model", "parts": [{"functionCall": {"name": "weather", "args": {"city": "Oslo"}}, "thoughtSignature": "c2ln"},
                                {"functionCall": {"name": "weather", "args": {"city": "Rome"}}}]},
    {"role": "user", "parts": [{"functionResponse": {"name": "weather", "response": {"content": "sunny in Oslo"}}},
                               {"functionResponse": {"name": "weather", "response": {"content": "sunny in Rome"}}}]}
  ])J"));
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 20);  // both calls
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
