// The OpenAI realtime session against the loopback fake of the realtime interface.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "net/errors.hpp"
#include "pystyle/base64.hpp"
#include "support/openai_realtime_fake.hpp"
#include "support/realtime_conversation.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using Fake = vorn_test::OpenAIRealtimeFake;
using vorn_core::LogLevel;
using vorn_test::audio_input;
using vorn_test::converse;
using vorn_test::count_messages;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;
using vorn_test::terminate;

// The success line must appear exactly once both after a normal end and after a cancellation, and
// must not appear when the connection is refused.
constexpr const char* kEnded = "Conversation ended successfully.";

// Raw filler bytes rather than shaped samples, because these tests only count and compare bytes.
std::string pcm_chunk(std::size_t bytes, char fill) { return std::string(bytes, fill); }

// The base URL points at the loopback fake. The 16 MiB default (16 << 20 = 16777216 bytes) is
// lowered only by the oversized-message test.
OpenAIRealtimeSession make_session(const Fake& fake, std::size_t max_message_bytes = std::size_t{16} << 20) {
  return OpenAIRealtimeSession({.model_name = "gpt-realtime",
                                .api_key = "sk-test",
                                .base_url = fake.base_url(),
                                .max_message_bytes = max_message_bytes});
}

TEST(OpenAIRealtimeSession, ScriptedConversationEndToEnd) {
  Fake fake;
  const std::string first_reply = pcm_chunk(960, '\x11');
  const std::string second_reply = pcm_chunk(480, '\x22');
  // Scripted server replies are keyed on the type of client event that triggers them, so the reply
  // to the typed question needs no user audio.
  fake.on("response.create",
          {Fake::transcript_delta("Hello"), Fake::transcript_delta(" there"), Fake::audio_delta(first_reply),
           Fake::response_done()});
  // The user talks over the model: the server reports speech and answers with a tool call
  // (this session declares no tools and runs none) and a spoken reply.
  fake.on("input_audio_buffer.append",
          {Fake::speech_started(), Fake::function_call("get_weather", "call_1", {{"city", "Oslo"}}),
           Fake::transcript_delta("Sunny"), Fake::audio_delta(second_reply), Fake::response_done()},
          /*nth=*/1);
  fake.on("input_audio_buffer.append", {Fake::close_stream()}, /*nth=*/3);

  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  // Audio is held back until the first reply has completed, so the events triggered by the appends
  // cannot interleave with it. The three 3200-byte chunks are 4800 samples in total.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("What is the weather?")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; },
       .event = audio_input(pcm_chunk(3200, '\x01'))},
      {.event = audio_input(pcm_chunk(3200, '\x02'))},
      {.event = audio_input(pcm_chunk(3200, '\x03'))}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  auto outcome = converse(session, {user}, {speaker});

  // The server's end of the stream ends the conversation, as a cancellation.
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  // Counted rather than only checked for presence, because ending by cancellation must not log the
  // success line twice.
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Starting 'OpenAIRealtimeSession' with model: 'gpt-realtime'."));

  // Speech-start and function-call events produce nothing on the speaker, and each `response_done`
  // becomes one `TEXT_COMPLETE`.
  const std::vector<RealtimeEvent> expected = {
      RealtimeEvent::output_text("Hello"),
      RealtimeEvent::output_text(" there"),
      RealtimeEvent::output_audio(first_reply),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::output_text("Sunny"),
      RealtimeEvent::output_audio(second_reply),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
  };
  EXPECT_EQ(speaker->events(), expected);
  // Both streamers are closed on the way out, even though the end came from the server.
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());

  // Client events are recorded in send order. The default config goes first in `session.update`,
  // and typed text becomes a user message item followed by a separate `response.create`.
  auto sent = fake.client_events();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent[0], (Json{{"type", "session.update"}, {"session", {{"type", "realtime"}}}}));
  EXPECT_EQ(sent[1], (Json{{"type", "conversation.item.create"},
                           {"item",
                            {{"type", "message"},
                             {"role", "user"},
                             {"content", {{{"type", "input_text"}, {"text", "What is the weather?"}}}}}}}));
  EXPECT_EQ(sent[2], (Json{{"type", "response.create"}}));
  auto appended = fake.client_events("input_audio_buffer.append");
  ASSERT_EQ(appended.size(), 3u);
  std::size_t resampled_bytes = 0;
  for (const auto& append : appended) {
    std::string pcm = pystyle::b64decode(append["audio"].get<std::string>(), true);
    // Each append carries whole 16-bit samples, so any odd byte must be held back for a later
    // chunk.
    EXPECT_EQ(pcm.size() % 2, 0u);
    resampled_bytes += pcm.size();
  }
  // 16 kHz in, 24 kHz out: 4800 samples become about 7200, less what the filter holds back.
  EXPECT_GT(resampled_bytes, 2 * 7000u);
  EXPECT_LE(resampled_bytes, 2 * 7200u);

  auto handshake = fake.handshake();
  // The key travels as a bearer header and the model as the only query parameter. The final wait
  // confirms the socket was closed.
  EXPECT_EQ(handshake.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(handshake.query, "model=gpt-realtime");
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(OpenAIRealtimeSession, OnlyUserInputReachesTheModelAndTerminationEndsIt) {
  Fake fake;
  fake.on("response.create", {Fake::transcript_delta("Hi"), Fake::response_done()});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  // The audio-typed event whose data is a text string and the empty audio chunk lead to no append
  // either: the recorded types below contain no `input_audio_buffer.append` at all.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      // Activities are signals between streamers and session, never words of the user.
      {.event = RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
      {.event = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)},
      {.event = RealtimeEvent::activity("tool_call", {{"name", "lookup"}})},
      {.event = RealtimeEvent::input_image("jpeg-bytes", {{"mime_type", "image/jpeg"}})},
      {.event = RealtimeEvent{.type = RealtimeEventType::INPUT, .data = "text, not bytes",
                              .data_type = RealtimeDataType::AUDIO}},
      {.event = audio_input("")},
      {.event = RealtimeEvent::input_text("Hello")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; }, .event = terminate()}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  std::vector<std::string> types;
  for (const auto& event : fake.client_events()) types.push_back(event["type"].get<std::string>());
  // Only the typed text reaches the model, so the activities and the image produce no client event
  // of any kind.
  EXPECT_EQ(types, (std::vector<std::string>{"session.update", "conversation.item.create", "response.create"}));
  EXPECT_EQ(fake.client_events("conversation.item.create")[0]["item"]["content"][0]["text"], "Hello");
  EXPECT_EQ(speaker->events().front(), RealtimeEvent::output_text("Hi"));
}

TEST(OpenAIRealtimeSession, MalformedServerFramesAreSkippedAndTheConversationGoesOn) {
  Fake fake;
  // The first four raw frames are not JSON objects with a string `type`. The binary frame, the bad
  // base64 and the empty, missing-payload, unknown-type and error events must each be survived
  // without ending the session.
  fake.on("response.create",
          {Fake::raw_text("not json"), Fake::raw_text("[1, 2]"), Fake::raw_text(R"({"no_type": 1})"),
           Fake::raw_text(R"({"type": 7})"), Fake::binary(std::string("\x00\x01", 2)),
           Fake::audio_delta_payload("@@not base64@@"), Fake::audio_delta_payload(""), Fake::transcript_delta(""),
           Fake::event({{"type", "response.output_audio.delta"}}), Fake::event({{"type", "response.brand_new"}}),
           Fake::error_event("bad thing"), Fake::transcript_delta("still here"), Fake::response_done(),
           Fake::close_stream()});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  // Only the later delta and its done event reach the speaker, so the session kept reading past
  // every bad frame until `close_stream`.
  EXPECT_EQ(speaker->events(), (std::vector<RealtimeEvent>{
                                   RealtimeEvent::output_text("still here"),
                                   RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)}));
  auto warnings = logs.messages(LogLevel::WARNING);
  // The warnings are tallied per category: four malformed frames, one binary frame and one
  // undecodable payload, and the empty payloads add none.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.starts_with("Skipping a malformed"); }),
            4);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.starts_with("Skipping a binary frame"); }),
            1);
  EXPECT_EQ(count_messages(logs, LogLevel::WARNING, "Unable to decode audio payload."), 1u);
}

TEST(OpenAIRealtimeSession, OversizedServerMessageFailsWithATransportErrorAndClosesStreamers) {
  Fake fake;
  // An 8192-character delta exceeds the 1024-byte limit set below, so the reader fails before any
  // text reaches the speaker.
  fake.on("response.create", {Fake::transcript_delta(std::string(8192, 'a'))});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  auto session = make_session(fake, /*max_message_bytes=*/1024);
  auto outcome = converse(session, {user}, {speaker});
  // The failure arrives as a group holding one transport error. If the outcome were of any other
  // type, the rethrow would escape and gtest would fail the test.
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    try {
      std::rethrow_exception(group.exceptions()[0]);
    } catch (const vorn_net::TransportError& error) {
      EXPECT_EQ(error.kind(), vorn_net::FailureKind::too_large);
    }
  }
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());
}

TEST(OpenAIRealtimeSession, CallersCancellationStillClosesEverything) {
  Fake fake;
  fake.on("response.create", {Fake::transcript_delta("Hi"), Fake::response_done()});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("Hello")}});
  // With input that never runs out, `start` cannot end on its own, so only the 300 ms timeout's
  // cancellation stops it.
  user->keeps_feeding = true;  // the microphone never stops
  vorn_test::LogCapture logs;
  auto session = make_session(fake);
  std::optional<InputStreamers> inputs = InputStreamers{user};
  std::optional<OutputStreamers> outputs = OutputStreamers{speaker};
  EXPECT_THROW(vorn_test::run_with_timeout(
                   [&]() -> asio::awaitable<void> { co_await session.start(inputs, outputs); },
                   std::chrono::milliseconds(300)),
               vorn_test::CoroutineTimedOut);
  // The cancellation still closes both streamers, logs the end line once and closes the server
  // connection, and audio had been sent before it.
  EXPECT_FALSE(user->is_initialized());
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  EXPECT_FALSE(fake.client_events("input_audio_buffer.append").empty());
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(OpenAIRealtimeSession, RefusedConnectionRaisesWithoutTheEndLine) {
  Fake fake;
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
  OpenAIRealtimeSession session(
      {.model_name = "gpt-realtime", .api_key = "sk-test", .base_url = fake.server().ws_url("/elsewhere")});
  vorn_test::LogCapture logs;
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_THROW(std::rethrow_exception(outcome), vorn_net::TransportError);
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 0u);
}

TEST(OpenAIRealtimeSession, KeyAndConfigurationAtConstruction) {
  {
    vorn_test::ScopedEnv key("OPENAI_API_KEY", "sk-env");
    vorn_test::LogCapture logs;
    // An empty `api_key` falls back to the environment variable, and an omitted config becomes
    // `{"type": "realtime"}`.
    OpenAIRealtimeSession session({.model_name = "m", .api_key = ""});
    EXPECT_EQ(session.api_key.get_secret_value(), "sk-env");
    EXPECT_EQ(session.config, (Json{{"type", "realtime"}}));
    EXPECT_TRUE(logs.contains(LogLevel::INFO,
                              "The 'OpenAIRealtimeSession' class is currently in beta and may be subject to changes "
                              "in the future.\nIt is intended only for quick prototyping in local environments.\n"
                              "Please avoid using it in production environments."));
  }
  // An unset variable and an empty one are both treated as no key at all.
  for (const char* environment : {static_cast<const char*>(nullptr), ""}) {
    vorn_test::ScopedEnv key("OPENAI_API_KEY", environment);
    try {
      OpenAIRealtimeSession session({.model_name = "m"});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_EQ(error.message(),
                "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.");
    }
  }
  Json caller{{"type", "custom"}, {"audio", {{"output", {{"voice", "marin"}}}}}};
  // A caller's object config is kept exactly as given, while an empty object is replaced by the
  // default and a non-object is rejected as a type error.
  OpenAIRealtimeSession custom({.model_name = "m", .api_key = "k", .config = caller});
  EXPECT_EQ(custom.config, caller);
  OpenAIRealtimeSession empty({.model_name = "m", .api_key = "k", .config = Json::object()});
  EXPECT_EQ(empty.config, (Json{{"type", "realtime"}}));
  EXPECT_THROW(OpenAIRealtimeSession({.model_name = "m", .api_key = "k", .config = Json::array()}),
               exceptions::RizurodezTypeError);
}

TEST(OpenAIRealtimeSession, DecodesOnlyStrictStandardBase64) {
  vorn_core::TaskGroup unused_group(asio::system_executor{});
  // The orchestrator gets `nullptr` and a task group that is never run, because only its decoder
  // is exercised here.
  OpenAIRealtimeOrchestrator orchestrator(
      nullptr,
      RealtimeOrchestrator::Parts{.task_group = &unused_group,
                                  .logger = vorn_core::LoggerManager().get_logger("openai-decode-test")},
      std::nullopt);
  struct Case {
    Json payload;
    std::string bytes;
    bool warns;
  };
  // Only strict standard base64 decodes. Null and the empty string give empty bytes with no
  // warning, and every other rejected payload gives empty bytes and one warning.
  const std::vector<Case> cases = {
      {Json("AAEC"), std::string("\x00\x01\x02", 3), false},
      {Json(""), "", false},
      {Json(), "", false},
      {Json("a-b_"), "", true},   // URL-safe alphabet
      {Json("AAE"), "", true},    // wrong padding
      {Json(" AAEC"), "", true},  // white space
      {Json(12), "", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.payload.dump());
    // A fresh capture per case keeps one case's warning from satisfying or failing the next case's
    // check.
    vorn_test::LogCapture logs;
    EXPECT_EQ(orchestrator._decode_audio(item.payload), item.bytes);
    EXPECT_EQ(logs.contains(LogLevel::WARNING, "Unable to decode audio payload."), item.warns);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
