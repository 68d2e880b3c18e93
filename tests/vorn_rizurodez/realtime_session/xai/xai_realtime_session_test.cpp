// The xAI realtime session against the loopback fake of the realtime interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "net/errors.hpp"
#include "pystyle/base64.hpp"
#include "support/realtime_conversation.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "support/xai_realtime_fake.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using Fake = vorn_test::XAIRealtimeFake;
using vorn_core::LogLevel;
using vorn_test::audio_input;
using vorn_test::converse;
using vorn_test::count_messages;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;
using vorn_test::terminate;
using vorn_test::weather_tool;

// Log texts counted below: the end message must appear once per conversation, and the malformed
// one once per skipped server message.
constexpr const char* kEnded = "Conversation ended successfully.";
constexpr const char* kMalformed = "Skipping malformed JSON message from XAI WebSocket.";
constexpr const char* kModel = "grok-voice-think-fast-1.0";

// Points the session at the fake's base url; the default message limit, 16 << 20, is 16777216
// bytes, so only the test that lowers it reaches the limit.
XAIRealtimeSession make_session(const Fake& fake, std::vector<vorn_core::Tool> tools = {},
                                std::size_t max_message_bytes = std::size_t{16} << 20) {
  return XAIRealtimeSession({.model_name = kModel,
                             .api_key = "xai-test",
                             .tools = std::move(tools),
                             .base_url = fake.base_url(),
                             .max_message_bytes = max_message_bytes});
}

// The "type" of each client event in the order sent; an event without one shows as "?".
std::vector<std::string> sent_types(const Fake& fake) {
  std::vector<std::string> types;
  for (const auto& event : fake.client_events()) types.push_back(event.value("type", "?"));
  return types;
}

// One conversation covers a text turn, a reply the user talks over, a transcribed utterance with a
// local and a server-side tool call, the reply that follows the tool result, and the server
// closing the stream.
TEST(XAIRealtimeSession, ScriptedConversationEndToEnd) {
  Fake fake;
  const std::string first_reply(960, '\x11');
  const std::string talked_over(480, '\x33');
  const std::string second_reply(480, '\x22');
  // Each script is tied to a client message type and the ordinal given as nth, so each append and
  // each response request below sets off a different part of the server's side.
  fake.on("response.create",
          {Fake::transcript_delta("Hello"), Fake::audio_delta(first_reply), Fake::text_delta(" there"),
           Fake::response_done()},
          /*nth=*/1);
  // The user starts to talk: what the model still says until the user stops is dropped.
  fake.on("input_audio_buffer.append",
          {Fake::speech_started(), Fake::transcript_delta("dropped"), Fake::audio_delta(talked_over),
           Fake::response_done()},
          /*nth=*/1);
  // The user stops: the utterance's transcript, then a response with a local tool call and
  // a call of the server's own tool.
  fake.on("input_audio_buffer.append",
          {Fake::speech_stopped(), Fake::input_transcript("Weather in Oslo?"),
           Fake::function_call("get_weather", "call_1", R"({"city": "Oslo"})"),
           Fake::function_call("web_search", "call_2", R"({"query": "Oslo"})"), Fake::response_done()},
          /*nth=*/2);
  fake.on("response.create",
          {Fake::transcript_delta("Sunny"), Fake::audio_delta(second_reply), Fake::response_done()},
          /*nth=*/2);
  fake.on("input_audio_buffer.append", {Fake::close_stream()}, /*nth=*/3);

  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  // Each audio chunk waits for a count of text_complete activities at the speaker. The counts are
  // 1 after the first reply, 2 after the one talked over, and 4 after the reply to the tool
  // result, so the fake gets each message when its script expects it.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("Hi, grok")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; },
       .event = audio_input(std::string(3200, '\x01'))},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 2; },
       .event = audio_input(std::string(3200, '\x02'))},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 4; },
       .event = audio_input(std::string(3200, '\x03'))}});
  auto calls = std::make_shared<std::vector<Json>>();
  vorn_test::LogCapture logs;
  auto session = make_session(fake, {weather_tool(calls)});
  auto outcome = converse(session, {user}, {speaker});

  // The server's end of the stream ends the conversation, as a cancellation.
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Starting 'XAIRealtimeSession' with model: 'grok-voice-think-fast-1.0'."));
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  EXPECT_EQ(logs.messages(LogLevel::INFO).back(), kEnded);
  EXPECT_TRUE(logs.contains(LogLevel::DEBUG, "Skipping server-side tool call: 'web_search'"));

  const Json weather{{"city", "Oslo"}, {"sky", "clear"}};
  // Traced: the talked-over response gives only its text_complete, because its transcript and
  // audio are dropped. The tool-call response gives the user's transcript and its text_complete
  // before the tool activities, and web_search gets no activity.
  const std::vector<RealtimeEvent> expected = {
      RealtimeEvent::output_text("Hello"),
      RealtimeEvent::output_audio(first_reply),
      RealtimeEvent::output_text(" there"),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::input_text("Weather in Oslo?"),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL,
                              {{"id", "call_1"}, {"name", "get_weather"}, {"args", {{"city", "Oslo"}}}}),
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, {{"output", {{"output", weather}}}}),
      RealtimeEvent::output_text("Sunny"),
      RealtimeEvent::output_audio(second_reply),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
  };
  // The completed call's "output" holds the same result object that goes to the server, and that
  // object wraps the tool's value under "output" again.
  EXPECT_EQ(speaker->events(), expected);
  // Only the local tool ran, once, with the parsed arguments; the server-side call was skipped, as
  // the DEBUG log shows.
  EXPECT_EQ(*calls, (std::vector<Json>{{{"city", "Oslo"}}}));
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());

  // The response.cancel right after the first append answers speech_started. The second
  // conversation.item.create carries the tool result and is followed by its own response.create.
  EXPECT_EQ(sent_types(fake),
            (std::vector<std::string>{"session.update", "conversation.item.create", "response.create",
                                      "input_audio_buffer.append", "response.cancel", "input_audio_buffer.append",
                                      "conversation.item.create", "response.create", "input_audio_buffer.append"}));
  // Frames are checked as exact text, so key order and the ", " and ": " separators are part of
  // what is tested, not just the parsed JSON.
  auto frames = fake.client_frames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0],
            R"({"type": "session.update", "session": {"voice": "eve", "instructions": "You are a helpful assistant.", )"
            R"("turn_detection": {"type": "server_vad"}, "audio": {"input": {"format": {"type": "audio/pcm", )"
            R"("rate": 16000}}, "output": {"format": {"type": "audio/pcm", "rate": 24000}}}, "tools": [{"type": )"
            R"("function", "name": "get_weather", "description": "Current weather of a city", "parameters": )"
            R"({"type": "object", "properties": {"city": {"type": "string"}}}}]}})");
  EXPECT_EQ(frames[1],
            R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": )"
            R"([{"type": "input_text", "text": "Hi, grok"}]}})");
  EXPECT_EQ(frames[2], R"({"type": "response.create"})");
  EXPECT_EQ(frames[4], R"({"type": "response.cancel"})");
  // The result is sent as a JSON string inside the item, which is why the quotes are escaped.
  EXPECT_EQ(frames[6],
            R"({"type": "conversation.item.create", "item": {"type": "function_call_output", "call_id": "call_1", )"
            R"("output": "{\"output\": {\"city\": \"Oslo\", \"sky\": \"clear\"}}"}})");
  // Audio goes out as it came: 16 kHz PCM, one append per chunk, standard base64.
  auto appended = fake.client_events("input_audio_buffer.append");
  ASSERT_EQ(appended.size(), 3u);
  // The first chunk decodes back to exactly the 3200 bytes the user sent.
  EXPECT_EQ(pystyle::b64decode(appended[0]["audio"].get<std::string>(), true), std::string(3200, '\x01'));
  // rfind at position 0 is a prefix test, showing the type key comes before the audio.
  EXPECT_EQ(frames[3].rfind(R"({"type": "input_audio_buffer.append", "audio": ")", 0), 0u);

  // The key travels as a bearer header, and the model as the only query parameter.
  auto handshake = fake.handshake();
  EXPECT_EQ(handshake.header("authorization"), "Bearer xai-test");
  EXPECT_EQ(handshake.query, "model=grok-voice-think-fast-1.0");
  // Once the conversation is over, no connection stays open at the fake.
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(XAIRealtimeSession, FailingToolCallsGetErrorResultsAndTheConversationGoesOn) {
  Fake fake;
  // Traced: call_1 throws, and call_2 and call_3 carry arguments that fail before reaching the
  // tool. call_4's result has no JSON form, so it fails too. call_5's text is not JSON, so the
  // tool runs with no arguments and answers "nowhere". The event without a call_id runs echo with
  // no arguments, giving "nothing" under an empty call id.
  fake.on("response.create",
          {Fake::function_call("explode", "call_1", "{}"),
           Fake::function_call("get_weather", "call_2", "[1, 2]"),        // not a mapping
           Fake::function_call("get_weather", "call_3", 5),               // not text
           Fake::function_call("raw_bytes", "call_4", "{}"),              // a result without JSON form
           Fake::function_call("get_weather", "call_5", "{"),             // not JSON: no arguments
           Fake::event({{"type", "response.function_call_arguments.done"}, {"name", "echo"}}),
           Fake::function_call("echo", "call_7", R"({"word": "caf\u00e9"})"), Fake::response_done()},
          /*nth=*/1);
  fake.on("response.create", {Fake::close_stream()}, /*nth=*/2);
  auto calls = std::make_shared<std::vector<Json>>();
  std::vector<vorn_core::Tool> tools = {
      weather_tool(calls),
      vorn_core::Tool::from_function("explode", "Fails", Json::object(),
                                     [](Json) -> Json { throw std::runtime_error("secret internal detail"); }),
      vorn_core::Tool::from_function("raw_bytes", "Bytes", Json::object(),
                                     [](Json) -> Json { return Json::binary({1, 2, 3}); }),
      vorn_core::Tool::from_function("echo", "Echo", Json::object(), [](Json arguments) -> Json {
        // An empty argument object means the call arrived without usable arguments.
        return arguments.empty() ? Json("nothing") : arguments["word"];
      })};
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake, tools);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);

  auto outputs = fake.client_events("conversation.item.create");
  // Eight items: the user's "go", then one result per call in the order the calls arrived.
  ASSERT_EQ(outputs.size(), 8u);  // the user's text, then one result per call
  struct Expected {
    std::string call_id;
    std::string output;
  };
  const std::vector<Expected> results = {
      {"call_1", R"({"error": "Tool 'explode' execution failed"})"},
      {"call_2", R"({"error": "Tool 'get_weather' execution failed"})"},
      {"call_3", R"({"error": "Tool 'get_weather' execution failed"})"},
      {"call_4", R"({"error": "Tool 'raw_bytes' execution failed"})"},
      {"call_5", R"({"output": {"city": "nowhere", "sky": "clear"}})"},
      {"", R"({"output": "nothing"})"},
      {"call_7", R"({"output": "caf\u00e9"})"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& item = outputs[i + 1]["item"];
    EXPECT_EQ(item["type"], "function_call_output");
    EXPECT_EQ(item["call_id"], results[i].call_id);
    EXPECT_EQ(item["output"], results[i].output);
  }
  // Only call_5 reached the weather tool, with an empty object; call_2 and call_3 were refused
  // before it ran.
  EXPECT_EQ(*calls, (std::vector<Json>{Json::object()}));
  // One response request for the text, one after the batch; the next ends the stream.
  EXPECT_EQ(fake.client_events("response.create").size(), 2u);
  // Every call, failed or not, produces both activities, so there are seven of each.
  EXPECT_EQ(speaker->count_activity("tool_call"), 7u);
  EXPECT_EQ(speaker->count_activity("tool_call_complete"), 7u);
  // The tool's own error text stays in the local log.
  EXPECT_EQ(logs.messages(LogLevel::ERROR).size(), 4u);
  EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Error executing tool 'explode'\nsecret internal detail"));
  // No frame sent to the server contains the tool's exception text.
  for (const auto& frame : fake.client_frames()) EXPECT_EQ(frame.find("secret internal detail"), std::string::npos);
  const auto& events = speaker->events();
  auto failed = std::find_if(events.begin(), events.end(), [](const RealtimeEvent& event) {
    return event.is_activity(RealtimeActivityType::TOOL_CALL_COMPLETE);
  });
  ASSERT_NE(failed, events.end());
  // The first completed call is call_1, and its activity carries the same generic error the server
  // got.
  EXPECT_EQ(failed->metadata, (Json{{"output", {{"error", "Tool 'explode' execution failed"}}}}));
}

// Only user text and audio leave the client. Activities, the image, the hand-built audio event and
// the empty audio chunk send nothing, while the empty text still goes out as an item with a
// response request.
TEST(XAIRealtimeSession, InputEventsBecomeClientMessagesByKind) {
  Fake fake;
  // A session without tools runs no calls, even of tools the model names.
  fake.on("response.create", {Fake::function_call("get_weather", "call_1", "{}"), Fake::response_done()}, 1);
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  // Steps run in order, and terminate waits for the reply's text_complete, so the step after it is
  // never sent.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      // Activities are signals between streamers and session, never words of the user.
      {.event = RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
      {.event = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)},
      {.event = RealtimeEvent::activity("tool_call", {{"name", "lookup"}})},
      {.event = RealtimeEvent::input_image("jpeg-bytes", {{"mime_type", "image/jpeg"}})},
      {.event = RealtimeEvent{.type = RealtimeEventType::INPUT, .data = "text, not bytes",
                              .data_type = RealtimeDataType::AUDIO}},
      {.event = audio_input("")},
      {.event = audio_input("\x01\x02\x03\x04")},
      {.event = RealtimeEvent::input_text("")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; }, .event = terminate()},
      {.event = RealtimeEvent::input_text("never sent")}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  EXPECT_EQ(sent_types(fake), (std::vector<std::string>{"session.update", "input_audio_buffer.append",
                                                        "conversation.item.create", "response.create"}));
  // The four bytes go out base64-encoded in a single append.
  EXPECT_EQ(fake.client_events("input_audio_buffer.append")[0]["audio"], "AQIDBA==");
  EXPECT_EQ(fake.client_events("conversation.item.create")[0]["item"]["content"][0]["text"], "");
  // Without tools: no "tools" in the configuration and no executor.
  EXPECT_FALSE(fake.client_events("session.update")[0]["session"].contains("tools"));
  EXPECT_EQ(speaker->count_activity("tool_call"), 0u);
}

TEST(XAIRealtimeSession, MalformedServerMessagesAreSkippedAndTheConversationGoesOn) {
  Fake fake;
  // Traced: the first three text frames and the undecodable binary frame give the four malformed
  // warnings, while a binary frame holding valid JSON is handled like text. A missing or non-text
  // type, the empty transcripts, unknown types, session.updated and the error event add no
  // warning. Two of the audio delta payloads fail to decode and warn, and no audio reaches the
  // speaker.
  fake.on("response.create",
          {Fake::raw_text("not json"), Fake::raw_text("[1, 2]"), Fake::raw_text("42"),
           Fake::binary(std::string("\xff\x00\x01", 3)),
           Fake::binary(R"({"type": "response.text.delta", "delta": "from bytes"})"),
           Fake::raw_text(R"({"no_type": 1})"), Fake::raw_text(R"({"type": 7})"),
           Fake::audio_delta_payload("a-b_"), Fake::audio_delta_payload("AAE"), Fake::audio_delta_payload(""),
           Fake::event({{"type", "response.output_audio.delta"}}), Fake::transcript_delta(""),
           Fake::input_transcript(""), Fake::event({{"type", "response.brand_new"}}),
           Fake::event({{"type", "session.updated"}}), Fake::error_event("bad thing"),
           Fake::transcript_delta("still here"), Fake::response_done(), Fake::close_stream()});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  // Only "from bytes", "still here" and the text_complete reach the speaker.
  EXPECT_EQ(speaker->events(), (std::vector<RealtimeEvent>{
                                   RealtimeEvent::output_text("from bytes"), RealtimeEvent::output_text("still here"),
                                   RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)}));
  EXPECT_EQ(count_messages(logs, LogLevel::WARNING, kMalformed), 4u);
  EXPECT_EQ(count_messages(logs, LogLevel::WARNING, "Unable to decode audio payload."), 2u);
  // Six warnings in all: four malformed messages and two undecodable audio payloads.
  EXPECT_EQ(logs.messages(LogLevel::WARNING).size(), 6u);
}

// A failed handshake comes out of start as the transport error itself. A message over the limit
// comes out later, alone inside an ExceptionGroup, and both streamers end up closed.
TEST(XAIRealtimeSession, ConnectionFailuresAndOversizedMessages) {
  Fake fake;
  {
    // A refused handshake: the error leaves `start`, no streamer was touched.
    auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
    auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
    // The fake serves only its own path, so this address makes the handshake fail.
    XAIRealtimeSession session({.model_name = kModel, .api_key = "k", .base_url = fake.server().ws_url("/elsewhere")});
    vorn_test::LogCapture logs;
    auto outcome = converse(session, {user}, {speaker});
    EXPECT_THROW(std::rethrow_exception(outcome), vorn_net::TransportError);
    // The end message is not logged when the connection never opened.
    EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 0u);
  }
  // One transcript delta with 8192 characters of text goes over the 1024-byte limit set below.
  fake.on("response.create", {Fake::transcript_delta(std::string(8192, 'a'))});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  auto session = make_session(fake, {}, /*max_message_bytes=*/1024);
  auto outcome = converse(session, {user}, {speaker});
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(group.exceptions()[0]), vorn_net::TransportError);
  } catch (...) {
    ADD_FAILURE() << vorn_core::message_of(outcome);
  }
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());
}

// keeps_feeding keeps the user streaming, so the conversation never ends by itself. The 300 ms
// timeout cancels start from outside, and the session still closes both streamers, logs the end
// once and closes its connection.
TEST(XAIRealtimeSession, CallersCancellationStillClosesEverything) {
  Fake fake;
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("Hello")}});
  user->keeps_feeding = true;
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  std::optional<InputStreamers> inputs = InputStreamers{user};
  std::optional<OutputStreamers> outputs = OutputStreamers{speaker};
  EXPECT_THROW(vorn_test::run_with_timeout(
                   [&]() -> asio::awaitable<void> { co_await session.start(inputs, outputs); },
                   std::chrono::milliseconds(300)),
               vorn_test::CoroutineTimedOut);
  EXPECT_FALSE(user->is_initialized());
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

// An empty api_key falls back to XAI_API_KEY, and construction logs the beta notice.
TEST(XAIRealtimeSession, KeyAtConstruction) {
  {
    vorn_test::ScopedEnv key("XAI_API_KEY", "xai-env");
    vorn_test::LogCapture logs;
    XAIRealtimeSession session({.model_name = "m", .api_key = ""});
    EXPECT_EQ(session.api_key.get_secret_value(), "xai-env");
    EXPECT_TRUE(logs.contains(LogLevel::INFO,
                              "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in "
                              "the future.\nIt is intended only for quick prototyping in local environments.\n"
                              "Please avoid using it in production environments."));
  }
  // An unset variable (null) and an empty one both count as missing when no key is given.
  for (const char* environment : {static_cast<const char*>(nullptr), ""}) {
    vorn_test::ScopedEnv key("XAI_API_KEY", environment);
    try {
      XAIRealtimeSession session({.model_name = "m"});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_EQ(error.message(),
                "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.");
    }
  }
}

// The caller's config is merged over the defaults, and the tool definitions are appended after any
// tools the config already has.
TEST(XAIRealtimeSession, BuildsTheSessionConfiguration) {
  auto calls = std::make_shared<std::vector<Json>>();
  vorn_core::Tool first = weather_tool(calls);
  vorn_core::Tool second = vorn_core::Tool::from_function("get_time", "Time", Json::object(), [](Json) -> Json { return 1; });
  const Json weather_definition{{"type", "function"},
                                {"name", "get_weather"},
                                {"description", "Current weather of a city"},
                                {"parameters", first.input_schema}};
  const Json time_definition{
      {"type", "function"}, {"name", "get_time"}, {"description", "Time"}, {"parameters", Json::object()}};
  const Json defaults = DEFAULT_XAI_SESSION_CONFIG();
  struct Case {
    std::string name;
    std::vector<vorn_core::Tool> tools;
    std::optional<Json> config;
    Json expected;
  };
  Json voice = defaults;
  voice["voice"] = "ara";
  Json audio_input_only = defaults;
  // Only the input format is replaced and the output format stays, so "audio" is merged one level
  // down.
  audio_input_only["audio"]["input"] = {{"format", {{"type", "audio/pcmu"}}}};
  Json audio_text = defaults;
  // An "audio" value that is not a mapping replaces the whole entry.
  audio_text["audio"] = "none";
  Json turns = defaults;
  // Existing keys keep their place, and new keys such as "extra" go to the end.
  turns["turn_detection"] = {{"type", "none"}};
  turns["extra"] = 1;
  Json with_tools = defaults;
  // The config's own tools come first, then one definition per tool in the order given.
  with_tools["tools"] = {{{"type", "web_search"}}, weather_definition, time_definition};
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, defaults},
      {"voice only", {}, Json{{"voice", "ara"}}, voice},
      {"audio input only", {}, Json{{"audio", {{"input", {{"format", {{"type", "audio/pcmu"}}}}}}}}, audio_input_only},
      {"audio not a mapping", {}, Json{{"audio", "none"}}, audio_text},
      {"own turn detection and a new key", {}, Json{{"extra", 1}, {"turn_detection", {{"type", "none"}}}}, turns},
      {"caller's tools first", {first, second}, Json{{"tools", {{{"type", "web_search"}}}}}, with_tools},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Comparing dumps checks key order as well, since the defaults dump in insertion order, not
    // sorted.
    EXPECT_EQ(XAIRealtimeSession::_build_config(item.tools, item.config).dump(), item.expected.dump());
  }
  EXPECT_EQ(defaults.dump(),
            R"({"voice":"eve","instructions":"You are a helpful assistant.","turn_detection":{"type":"server_vad"},)"
            R"("audio":{"input":{"format":{"type":"audio/pcm","rate":16000}},"output":{"format":{"type":"audio/pcm","rate":24000}}}})");

  // The same name twice: both definitions are sent, the later tool runs.
  vorn_core::Tool later = vorn_core::Tool::from_function("get_weather", "Later", Json::object(), [](Json) -> Json { return 2; });
  // Both definitions reach the config, while tool_dict keeps one entry per name, holding the later
  // tool.
  XAIRealtimeSession twice({.model_name = "m", .api_key = "k", .tools = {first, later}});
  EXPECT_EQ(twice.config["tools"].size(), 2u);
  ASSERT_EQ(twice.tool_dict.size(), 1u);
  EXPECT_EQ(twice.tool_dict.at("get_weather").description, "Later");
  XAIRealtimeSession none({.model_name = "m", .api_key = "k", .tools = {}});
  EXPECT_FALSE(none.config.contains("tools"));
  EXPECT_TRUE(none.tool_dict.empty());

  // A config that is not an object is a type error, and so is a "tools" value that is null or a
  // string when tools are given.
  EXPECT_THROW(XAIRealtimeSession({.model_name = "m", .api_key = "k", .config = Json::array()}),
               exceptions::RizurodezTypeError);
  for (const Json& caller_tools : {Json(), Json("web_search")}) {
    EXPECT_THROW(XAIRealtimeSession({.model_name = "m", .api_key = "k", .tools = {first}, .config = Json{{"tools", caller_tools}}}),
                 exceptions::RizurodezTypeError);
  }
}

TEST(XAIRealtimeSession, ModelNameIsEscapedInTheAddress) {
  EXPECT_EQ(xai_realtime_url("wss://api.x.ai/v1/realtime", "grok-voice-think-fast-1.0"),
            "wss://api.x.ai/v1/realtime?model=grok-voice-think-fast-1.0");
  // '&', '=' and '#' are percent-encoded, so the model name cannot add a query parameter or a
  // fragment to the address.
  EXPECT_EQ(xai_realtime_url("wss://api.x.ai/v1/realtime", "a&key=x#y"),
            "wss://api.x.ai/v1/realtime?model=a%26key%3Dx%23y");
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
