// Whole calls of the Bedrock invoker against the loopback fake, which checks every
// signature: plain, streamed, tool loop, structured output and failures.
#include <gtest/gtest.h>

#include "support/bedrock_fake.hpp"
#include "support/recording_event_handler.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace {

using vorn_rizurodez::lm_invoker::BedrockLMInvoker;
using vorn_rizurodez::lm_invoker::InvokeOptions;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;
namespace fake = vorn_test::bedrock;
using Json = nlohmann::ordered_json;

// Default model name; the fake's reply handlers are registered under it.
constexpr const char* kModel = "anthropic.claude-3-5-sonnet-20240620-v1:0";

// Owns a loopback fake that checks each request's signature. The helpers build invokers aimed at
// it and check that no signature failed.
struct BedrockCalls : ::testing::Test {
  fake::BedrockFake server;

  // Fills in the model, the fake's credentials and region us-east-1 where the caller left them
  // unset. endpoint_url is always set to the fake, while the caller's other model_kwargs are kept.
  std::shared_ptr<BedrockLMInvoker> invoker(BedrockLMInvoker::Options options = {}) {
    if (options.model_name.empty()) options.model_name = kModel;
    if (!options.access_key_id) options.access_key_id = std::string(fake::kAccessKeyId);
    if (!options.secret_access_key) options.secret_access_key = std::string(fake::kSecretAccessKey);
    Json kwargs = options.model_kwargs.value_or(Json::object());
    kwargs["endpoint_url"] = server.endpoint_url();
    options.model_kwargs = kwargs;
    if (!options.region_name) options.region_name = "us-east-1";
    return BedrockLMInvoker::create(std::move(options));
  }

  // On failure, prints the fake's last signature mismatch.
  void expect_signed() const { EXPECT_EQ(server.signature_failures(), 0u) << server.last_signature_failure(); }
};

// Passes only when body throws Error. No throw, or any other std::exception, is recorded as a
// failure, with that exception's what() text.
template <class Error>
void expect_failure(const std::function<void()>& body) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const Error&) {
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
  }
}

TEST_F(BedrockCalls, APlainCallSendsTheConverseRequestAndReadsTheReply) {
  // The reply carries an empty text block and a tool use, with stop reason tool_use and usage 10
  // input, 5 output, 100 cached and 20 cache-write.
  server.on_converse(kModel, fake::converse_reply({fake::text_block("Hello"), fake::text_block(""),
                                                  fake::tool_use_block("t1", "weather", {{"city", "Oslo"}}),
                                                  fake::text_block("Bye")},
                                                 "tool_use", fake::usage(10, 5, 100, 20)));
  auto weather = vorn_core::Tool::from_function("weather", "Weather", Json{{"type", "object"}},
                                                [](Json) -> Json { return "sunny"; });
  auto bedrock = invoker({.tools = {weather}});
  InvokeOptions call;
  // Hyperparameters are copied into the request body, as the maxTokens check below shows.
  call.hyperparameters = Json{{"inferenceConfig", {{"maxTokens", 64}}}};
  const LMOutput output = vorn_test::run(bedrock->invoke(
      std::vector<Message>{Message::system("Be brief."), Message::user("Hi")}, call));
  expect_signed();

  // The system text goes under "system", not into messages. The model id travels only in the path,
  // never in the body.
  const Json sent = server.last_request().json();
  EXPECT_EQ(sent["messages"], (Json::array({{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}})));
  EXPECT_EQ(sent["system"], (Json::array({{{"text", "Be brief."}}})));
  EXPECT_EQ(sent["toolConfig"]["tools"][0]["toolSpec"]["name"], "weather");
  EXPECT_EQ(sent["inferenceConfig"]["maxTokens"], 64);
  EXPECT_FALSE(sent.contains("modelId"));

  // Three outputs: "Hello", the tool call and "Bye"; the empty text block is dropped.
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello", "Bye"}));
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(output.finish_details["stopReason"], "tool_use");
  ASSERT_TRUE(output.token_usage);
  // 130 = 10 uncached + 100 cached + 20 cache-write, each of which is also reported separately
  // below.
  EXPECT_EQ(output.token_usage->input_tokens, 130);
  EXPECT_EQ(output.token_usage->output_tokens, 5);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 100);
  EXPECT_EQ(output.token_usage->input_token_details->cache_write_tokens, 20);
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 10);
}

// The first reply asks for two tool calls and the second answers in text; max_calls of 3 leaves
// room for both requests.
TEST_F(BedrockCalls, TheToolLoopSendsToolResultsBack) {
  int calls = 0;
  server.on_converse(kModel, [&calls](const Json&) {
    ++calls;
    if (calls == 1) {
      return vorn_test::FakeReply::json(fake::converse_reply(
          {fake::tool_use_block("t1", "weather", {{"city", "Oslo"}}), fake::tool_use_block("t2", "weather", {{"city", "Bergen"}})},
          "tool_use"));
    }
    return vorn_test::FakeReply::json(fake::converse_reply({fake::text_block("Sunny in both.")}));
  });
  auto weather = vorn_core::Tool::from_function("weather", "Weather", Json{{"type", "object"}},
                                                [](Json args) -> Json { return "sunny in " + args["city"].get<std::string>(); });
  auto bedrock = invoker({.tools = {weather}});
  InvokeOptions call;
  call.max_calls = 3;
  const LMOutput output = vorn_test::run(bedrock->invoke("Weather?", call));
  expect_signed();
  EXPECT_EQ(output.text(), "Sunny in both.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request's messages are the question, the assistant's tool-use turn and the tool
  // results.
  const Json second = requests[1].json()["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["role"], "assistant");
  EXPECT_EQ(second[1]["content"][0]["toolUse"]["toolUseId"], "t1");
  // The two tool-result messages went out as one user turn.
  ASSERT_EQ(second[2]["content"].size(), 2u);
  EXPECT_EQ(second[2]["content"][1]["toolResult"]["content"][0]["text"], "sunny in Bergen");
  EXPECT_EQ(output.token_usage->input_tokens, 20);
  // Each call had a connection of its own, closed when the call ended.
  EXPECT_EQ(server.server().accepted_connections(), 2u);
  EXPECT_TRUE(server.server().wait_for_open_connections_at_most(0));
}

TEST_F(BedrockCalls, AResponseSchemaGivesStructuredOutputAndNeverStreams) {
  server.on_converse(kModel, fake::converse_reply({fake::tool_use_block("t", "Answer", {{"value", 4}})}));
  const Json schema{{"title", "Answer"}, {"type", "object"}, {"properties", {{"value", {{"type", "integer"}}}}}};
  // The response schema is applied at construction rather than per call.
  auto bedrock = invoker({.response_schema = schema});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  // An event emitter is set, yet the request below still goes to the non-streaming converse path.
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(bedrock->invoke("2 + 2?", call));
  expect_signed();
  EXPECT_EQ(server.last_request().path, fake::model_path(kModel, "converse"));
  // toolChoice forces the tool named by the schema's title.
  EXPECT_EQ(server.last_request().json()["toolConfig"]["toolChoice"], (Json{{"tool", {{"name", "Answer"}}}}));
  ASSERT_EQ(output.structured_outputs().size(), 1u);
  // The forced tool's reply is reported as structured output, not as a tool call.
  EXPECT_TRUE(output.tool_calls().empty());
}

TEST_F(BedrockCalls, AttachmentsTravelAsBase64AndBadFormatsNeverLeave) {
  server.on_converse(kModel, fake::converse_reply({fake::text_block("A cat.")}));
  auto bedrock = invoker();
  auto image = std::make_shared<vorn_rizurodez::schema::Attachment>(vorn_rizurodez::schema::Attachment::Options{
      .data = "GIF89a", .filename = "cat.gif", .mime_type = "image/gif", .extension = "gif"});
  vorn_test::run(bedrock->invoke(std::vector<Message>{Message::user({"What is this?", image})}));
  // The image is sent with format "gif" and its data bytes base64-encoded as the source.
  EXPECT_EQ(server.last_request().json()["messages"][0]["content"][1],
            (Json{{"image", {{"format", "gif"}, {"source", {{"bytes", "R0lGODlh"}}}}}}));

  auto tiff = std::make_shared<vorn_rizurodez::schema::Attachment>(vorn_rizurodez::schema::Attachment::Options{
      .data = "II*", .filename = "cat.tif", .mime_type = "image/tiff", .extension = "tif"});
  // TIFF is not an accepted format, so the call fails before anything is sent; the request count
  // stays at the first call's one.
  expect_failure<vorn_rizurodez::exceptions::RizurodezValueError>(
      [&] { vorn_test::run(bedrock->invoke(std::vector<Message>{Message::user({"And this?", tiff})})); });
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BedrockCalls, AStreamedCallEmitsResponseEventsPerTextBlock) {
  // Block 0 is reasoning, block 1 is text with an empty delta between "Hel" and "lo", block 2 is a
  // tool use split over two deltas, and block 3 is text.
  server.on_converse_stream(kModel,
                            fake::concat({{fake::event_frame("messageStart", {{"role", "assistant"}})},
                                          fake::reasoning_frames(0, {"thinking..."}),
                                          fake::text_frames(1, {"Hel", "", "lo"}),
                                          fake::tool_use_frames(2, "t1", "weather", {"{\"city\":", " \"Oslo\"}"}),
                                          fake::text_frames(3, {"Done"}),
                                          fake::end_frames("tool_use", fake::usage(7, 3, 2))}),
                            7);
  auto bedrock = invoker();
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(bedrock->invoke("Hi", call));
  expect_signed();
  EXPECT_EQ(server.last_request().path, fake::model_path(kModel, "converse-stream"));

  // Only the two text blocks emit events, a start and an end each. The reasoning and tool-use
  // blocks emit none.
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"response_start", "response", "response", "response_end",
                                                         "response_start", "response", "response_end"}));
  const auto events = recorded->events();
  // Events of one block share an id: events 0 and 3 belong to block 1, and event 4 opens block 3
  // with a new id.
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_NE(events[0].id, events[4].id);
  // The second response event carries "lo", so the empty delta emitted nothing.
  EXPECT_EQ(events[2].value, "lo");
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello", "Done"}));
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(output.finish_details["stopReason"], "tool_use");
  // Read as in the first test, usage(7, 3, 2) is 7 input, 3 output and 2 cached, giving 7 + 2 = 9.
  EXPECT_EQ(output.token_usage->input_tokens, 9);
}

// Blocks a stream leaves open (no block stop before the message ends) are closed: their
// end events go out and their items are kept.
TEST_F(BedrockCalls, BlocksLeftOpenAtTheEndAreClosed) {
  // Dropping each block's last frame leaves both the text block and the tool block open when the
  // message ends.
  auto frames = fake::text_frames(0, {"cut"});
  frames.pop_back();
  auto tool = fake::tool_use_frames(1, "t9", "lookup", {"{}"});
  tool.pop_back();
  server.on_converse_stream(kModel, fake::concat({frames, tool, fake::end_frames()}));
  auto bedrock = invoker();
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(bedrock->invoke("Hi", call));
  // Only the text block emits events, and its end event is still sent after the stream finishes.
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"response_start", "response", "response_end"}));
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"cut"}));
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "t9");
}

TEST_F(BedrockCalls, FailuresResolveToThePackageErrors) {
  // Each model name routes to a different fault. "throttled" sends text, then a throttling
  // exception frame.
  server.on_converse_stream("throttled", fake::concat({fake::text_frames(0, {"a"}),
                                                       {fake::exception_frame("throttlingException", "Too many tokens")}}));
  std::string bad_crc = fake::event_frame("contentBlockDelta", {{"delta", {{"text", "x"}}}});
  // Flipping a bit in the final byte breaks the frame's trailing checksum.
  bad_crc[bad_crc.size() - 1] ^= 0x01;
  server.on_converse_stream("corrupt", {bad_crc});
  // "cut" sends text frames but no end frames.
  server.on_converse_stream("cut", fake::text_frames(0, {"a"}));
  // A converse reply whose message is a string instead of an object.
  server.on_converse("garbled", [](const Json&) { return vorn_test::FakeReply::json({{"output", {{"message", "no"}}}}); });
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  expect_failure<vorn_rizurodez::exceptions::ProviderRateLimitError>(
      [&] { vorn_test::run(invoker({.model_name = "throttled"})->invoke("Hi", call)); });
  expect_failure<vorn_rizurodez::exceptions::ProviderInternalError>(
      [&] { vorn_test::run(invoker({.model_name = "corrupt"})->invoke("Hi", call)); });
  expect_failure<vorn_rizurodez::exceptions::ProviderInternalError>(
      [&] { vorn_test::run(invoker({.model_name = "cut"})->invoke("Hi", call)); });
  // This call has no event emitter, so it goes to the non-streaming converse path and gets the
  // garbled reply.
  expect_failure<vorn_rizurodez::exceptions::InvokerRuntimeError>(
      [&] { vorn_test::run(invoker({.model_name = "garbled"})->invoke("Hi")); });
  // Requests that fail are still correctly signed.
  expect_signed();
}

// A stream cut short is an error the retry configuration retries, never a short answer.
TEST_F(BedrockCalls, ACutStreamIsRetriedNotReturned) {
  // The first attempt gets only the first two frames of the full stream; any later attempt gets
  // all of it.
  int calls = 0;
  server.on_converse_stream(kModel, [&calls](const Json&) {
    ++calls;
    const auto whole = fake::text_stream({"com", "plete"});
    if (calls == 1) return fake::BedrockFake::stream_reply({whole[0], whole[1]});
    return fake::BedrockFake::stream_reply(whole);
  });
  auto bedrock = invoker({.retry_config = vorn_test::fast_retries(1, 10.0)});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(bedrock->invoke("Hi", call));
  // Two calls: the cut first stream was retried, not returned.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"complete"}));
  // The stop reason comes from the complete second stream.
  EXPECT_EQ(output.finish_details["stopReason"], "end_turn");
}

TEST_F(BedrockCalls, ASigningFaultIsAnAuthErrorAndMissingCredentialsToo) {
  server.on_converse(kModel, fake::converse_reply({fake::text_block("Hello")}));
  // A wrong secret makes the fake count one signature failure, and the call surfaces as an auth
  // error.
  expect_failure<vorn_rizurodez::exceptions::ProviderAuthError>(
      [&] { vorn_test::run(invoker({.secret_access_key = "wrong"})->invoke("Hi")); });
  EXPECT_EQ(server.signature_failures(), 1u);

  // Unsets both credential variables for the rest of the test, so the invoker below has no
  // credentials.
  vorn_test::ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr);
  vorn_test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
  // Built directly rather than through the fixture helper, which would fill in credentials.
  auto anonymous = BedrockLMInvoker::create({.model_name = kModel, .model_kwargs = Json{{"endpoint_url", server.endpoint_url()}}});
  expect_failure<vorn_rizurodez::exceptions::ProviderAuthError>([&] { vorn_test::run(anonymous->invoke("Hi")); });
  // The anonymous call sent nothing; the one request is the wrongly signed one above.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BedrockCalls, EnvironmentCredentialsAndSessionTokenSign) {
  // This fake expects a session token that contains '/', '+' and '=' characters.
  fake::BedrockFake with_token(fake::SigningSecrets{.session_token = "TOKEN/abc+=="});
  with_token.on_converse(kModel, fake::converse_reply({fake::text_block("ok")}));
  vorn_test::ScopedEnv key("AWS_ACCESS_KEY_ID", std::string(fake::kAccessKeyId));
  vorn_test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::string(fake::kSecretAccessKey));
  vorn_test::ScopedEnv token("AWS_SESSION_TOKEN", "TOKEN/abc+==");
  // No credentials are passed, so the key, secret and session token come from the environment set
  // above; the fake checks all three.
  auto bedrock = BedrockLMInvoker::create(
      {.model_name = kModel, .region_name = "us-east-1", .model_kwargs = Json{{"endpoint_url", with_token.endpoint_url()}}});
  EXPECT_EQ(vorn_test::run(bedrock->invoke("Hi")).text(), "ok");
  EXPECT_EQ(with_token.signature_failures(), 0u) << with_token.last_signature_failure();
}

}  // namespace
