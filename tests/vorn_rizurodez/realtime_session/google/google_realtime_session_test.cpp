// The Google live session against the loopback fake of the Gemini Live interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "net/errors.hpp"
#include "pystyle/base64.hpp"
#include "support/google_fake.hpp"
#include "support/google_live_fake.hpp"
#include "support/realtime_conversation.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_errors.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using Live = vorn_test::GoogleLiveFake;
using vorn_core::LogLevel;
using vorn_test::converse;
using vorn_test::count_messages;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;
using vorn_test::terminate;
using vorn_test::weather_tool;

// Logged once when start returns after the user's terminate step; absent when the session gives up
// or is cancelled.
constexpr const char* kEnded = "Conversation ended successfully.";
constexpr const char* kModel = "gemini-live-test";

// The speaker sees each turn boundary as a TEXT_COMPLETE activity: role user or assistant for a
// boundary tied to one side, and no metadata at all for the server's end of turn.
RealtimeEvent turn_boundary(std::optional<std::string> role = std::nullopt) {
  return RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE, role ? Json{{"role", *role}} : Json());
}

// Every test session points at the fake's address with a fixed API key and model; with no tools
// given, the setup declares none.
GoogleRealtimeSession::Options live_options(const Live& fake, std::vector<vorn_core::Tool> tools = {}) {
  return {.model_name = kModel, .api_key = "google-test", .tools = std::move(tools), .base_url = fake.base_url()};
}

// The members of a group that left `start` (fails the test when something else left).
std::vector<std::exception_ptr> group_members(const std::exception_ptr& outcome) {
  // Rethrowing is the only way to inspect the exception's type; anything but an ExceptionGroup is
  // reported as a failure and yields an empty list, so the caller's size check also fails.
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    return group.exceptions();
  } catch (...) {
    ADD_FAILURE() << "not a group: " << vorn_core::message_of(outcome);
  }
  return {};
}

TEST(GoogleRealtimeSession, ScriptedConversationEndToEnd) {
  Live fake;
  // Distinct fill bytes and sizes let the two audio replies be told apart in the recorded events.
  const std::string first_reply(960, '\x11');
  const std::string second_reply(480, '\x22');
  // The typed greeting: a spoken answer with its transcript and the turn's boundaries.
  fake.on("realtimeInput",
          {Live::output_transcript("Hello"), Live::model_audio(first_reply), Live::output_transcript(" there", true),
           Live::generation_complete(), Live::turn_complete()},
          /*nth=*/1);
  // The user's speech: its transcript, then a tool call.
  fake.on("realtimeInput",
          {Live::input_transcript("Weather in Oslo?", true),
           Live::tool_call({{{"id", "call_1"}, {"name", "get_weather"}, {"args", {{"city", "Oslo"}}}}})},
          /*nth=*/2);
  // The fake's replies are keyed by client message type and its nth occurrence; this one answers
  // the first tool response with the model's spoken result.
  fake.on("toolResponse", {Live::output_transcript("Sunny"), Live::model_audio(second_reply), Live::turn_complete()},
          /*nth=*/1);
  // A camera frame, and the user talks over the model.
  fake.on("realtimeInput", {Live::interrupted()}, /*nth=*/3);

  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  const std::string speech(3200, '\x01');
  // Each step waits for its condition before sending. The count 3 is what the greeting's reply
  // produces: a finished output transcript and generationComplete each give an assistant boundary,
  // and turnComplete a roleless one. The speech's reply adds a user boundary, and the tool
  // response's reply a roleless one, making 5. The step after terminate is never sent.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("Hi, Gemini")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 3; },
       .event = RealtimeEvent::input_audio(speech, {{"mime_type", "audio/pcm"}})},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 5; },
       .event = RealtimeEvent::input_image("jpeg-bytes")},
      {.wait_until = [&] { return speaker->count_activity("interruption") == 1; }, .event = terminate()},
      {.event = RealtimeEvent::input_text("never sent")}});
  // weather_tool records each argument set it receives here.
  auto calls = std::make_shared<std::vector<Json>>();
  vorn_test::LogCapture logs;
  GoogleRealtimeSession session(live_options(fake, {weather_tool(calls)}));
  // converse runs start with these streamers and returns the exception start left with, or a null
  // pointer when it returned normally.
  auto outcome = converse(session, {user}, {speaker});

  // The conversation's own end: `start` returns normally.
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Starting 'GoogleRealtimeSession' with model: 'gemini-live-test'."));
  // Exactly one end notice, though the script still had a step after terminate.
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);

  const Json weather{{"city", "Oslo"}, {"sky", "clear"}};
  // Server replies and tool activity interleave in arrival order: the TOOL_CALL event carries the
  // call's id, name and args plus a null data field, and TOOL_CALL_COMPLETE carries the tool's
  // result under output. The typed greeting, the speech and the image produce no speaker events.
  const std::vector<RealtimeEvent> expected = {
      RealtimeEvent::output_text("Hello"),
      RealtimeEvent::output_audio(first_reply),
      RealtimeEvent::output_text(" there"),
      turn_boundary("assistant"),
      turn_boundary("assistant"),
      turn_boundary(),
      RealtimeEvent::input_text("Weather in Oslo?"),
      turn_boundary("user"),
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL,
                              {{"id", "call_1"}, {"name", "get_weather"}, {"args", {{"city", "Oslo"}}}, {"data", nullptr}}),
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, {{"result", {{"output", weather}}}}),
      RealtimeEvent::output_text("Sunny"),
      RealtimeEvent::output_audio(second_reply),
      turn_boundary(),
      RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
  };
  EXPECT_EQ(speaker->events(), expected);
  EXPECT_EQ(*calls, (std::vector<Json>{{{"city", "Oslo"}}}));
  // Both streamers are closed again once start returns.
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());

  // One setup message: nothing caused a reconnection.
  auto setups = fake.client_messages("setup");
  ASSERT_EQ(setups.size(), 1u);
  // The setup is camelCase on the wire: the model gets the models/ prefix, each tool becomes a
  // function declaration marked NON_BLOCKING, and sessionResumption is present but empty before
  // any handle is known.
  const Json expected_setup{
      {"model", "models/gemini-live-test"},
      {"generationConfig", {{"responseModalities", {"AUDIO"}}}},
      {"inputAudioTranscription", Json::object()},
      {"outputAudioTranscription", Json::object()},
      {"tools",
       {{{"functionDeclarations",
          {{{"name", "get_weather"},
            {"description", "Current weather of a city"},
            {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
            {"behavior", "NON_BLOCKING"}}}}}}},
      {"sessionResumption", Json::object()}};
  EXPECT_EQ(setups[0], expected_setup);
  auto inputs = fake.client_messages("realtimeInput");
  // Three inputs: the text, the speech and the frame; activities and the step after terminate are
  // not sent.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0], (Json{{"text", "Hi, Gemini"}}));
  // Audio and image bytes travel base64-encoded with a mime type; the audio step's mime_type
  // metadata becomes mimeType, and an image given none is sent as image/jpeg under the video key.
  EXPECT_EQ(inputs[1], (Json{{"audio", {{"data", pystyle::b64encode(speech)}, {"mimeType", "audio/pcm"}}}}));
  EXPECT_EQ(inputs[2], (Json{{"video", {{"data", pystyle::b64encode("jpeg-bytes")}, {"mimeType", "image/jpeg"}}}}));
  auto responses = fake.client_messages("toolResponse");
  ASSERT_EQ(responses.size(), 1u);
  // The result goes back under response.output with INTERRUPT scheduling, keyed by the call's id
  // and name.
  EXPECT_EQ(responses[0], (Json{{"functionResponses",
                                 {{{"id", "call_1"},
                                   {"name", "get_weather"},
                                   {"response", {{"output", weather}}},
                                   {"scheduling", "INTERRUPT"}}}}}));

  auto handshake = fake.handshake();
  // An API key selects the Gen AI service path and travels as a header, never in the query string.
  EXPECT_EQ(handshake.path, "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  EXPECT_EQ(handshake.header("x-goog-api-key"), "google-test");
  EXPECT_EQ(handshake.query, "");
  // The session's socket must be closed once start has returned.
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(GoogleRealtimeSession, ResumesAfterGoAwayWithTheLatestHandle) {
  Live fake;
  // Each connection starts the user's script again: "Hello", then the end once a roleless
  // turn boundary arrives.
  fake.on("realtimeInput",
          {Live::resumption("handle-A"), Live::resumption("handle-B"), Live::resumption("handle-C", false),
           Live::output_transcript("first"), Live::go_away("10s")},
          /*nth=*/1);
  fake.on("realtimeInput", {Live::output_transcript("second"), Live::go_away("5s")}, /*nth=*/2);
  // handle-D arrives on the last connection, and no setup follows it, so it never shows in a setup
  // message.
  fake.on("realtimeInput", {Live::resumption("handle-D"), Live::turn_complete()}, /*nth=*/3);
  // The shared journal records the lifecycle calls of both streamers in one sequence.
  auto journal = vorn_test::make_journal();
  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker", journal);
  auto user = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("Hello")},
                             {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; },
                              .event = terminate()}},
      "user", journal);
  vorn_test::LogCapture logs;
  GoogleRealtimeSession session(live_options(fake));
  auto outcome = converse(session, {user}, {speaker});

  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // The first connection plus one per go-away.
  EXPECT_EQ(fake.connections(), 3u);
  auto setups = fake.client_messages("setup");
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_EQ(setups[0]["sessionResumption"], Json::object());
  // The newest resumable handle wins; a connection without a new one reuses it.
  EXPECT_EQ(setups[1]["sessionResumption"], (Json{{"handle", "handle-B"}}));
  EXPECT_EQ(setups[2]["sessionResumption"], (Json{{"handle", "handle-B"}}));
  // 'first' and 'second' come from the two connections ended by go-aways; only the third
  // connection's turnComplete produces a boundary, the roleless one the user waits for.
  EXPECT_EQ(speaker->events(), (std::vector<RealtimeEvent>{RealtimeEvent::output_text("first"),
                                                           RealtimeEvent::output_text("second"), turn_boundary()}));
  // The start notice is logged once per call to start, not once per connection.
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, "Starting 'GoogleRealtimeSession' with model: 'gemini-live-test'."), 1u);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Connection closing in 10s. Restarting the session..."));
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Connection closing in 5s. Restarting the session..."));
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 1u);
  // Every connection initializes and closes every streamer.
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "initialize user"), 3);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "close speaker"), 3);
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(GoogleRealtimeSession, GoAwayWithoutProgressBacksOffAndGivesUp) {
  Live fake;
  // This reply is not tied to one occurrence, so each connection's input is answered with a
  // go-away and no connection makes progress.
  fake.on("realtimeInput", {Live::go_away("1s")});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("Hello")}});
  vorn_test::LogCapture logs;
  auto options = live_options(fake);
  // With a limit of 2, the session reconnects twice and gives up at the third go-away.
  options.max_reconnects_without_progress = 2;
  options.reconnect_backoff_seconds = 0.05;
  GoogleRealtimeSession session(std::move(options));
  const auto started = std::chrono::steady_clock::now();
  auto outcome = converse(session, {user}, {speaker});
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Two reconnections (after pauses of 50 and 100 ms), then the last group leaves `start`.
  EXPECT_EQ(fake.connections(), 3u);
  // Only a lower bound is checked, since scheduling can only lengthen the pauses.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  auto members = group_members(outcome);
  ASSERT_EQ(members.size(), 1u);
  // The last attempt's group holds the reconnect signal itself, not a separate give-up error.
  EXPECT_THROW(std::rethrow_exception(members[0]), ReconnectNeededError);
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Giving up after 2 reconnections without progress."));
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 0u);
  // The user streamer is closed on this failing path too.
  EXPECT_FALSE(user->is_initialized());
}

TEST(GoogleRealtimeSession, ToolCallsRunSideBySideAndFailuresBecomeGenericErrorResults) {
  Live fake;
  // The first batch mixes valid calls with ones the session must answer with an error or skip: c3
  // names an unknown tool, c4's tool throws, c5's args are a list rather than an object, c8's tool
  // returns binary JSON, and the calls with no id or an empty id are dropped without an answer.
  fake.on("realtimeInput",
          {Live::tool_call({{{"id", "c1"}, {"name", "slow"}, {"args", {{"n", 1}}}},
                            {{"id", "c2"}, {"name", "fast"}},
                            {{"id", "c3"}, {"name", "missing"}, {"args", Json::object()}},
                            {{"id", "c4"}, {"name", "explode"}},
                            {{"id", "c5"}, {"name", "fast"}, {"args", {1, 2}}},
                            {{"name", "fast"}},
                            {{"id", ""}, {"name", "fast"}},
                            {{"id", "c8"}, {"name", "raw_bytes"}}}),
           // Arrives while the first batch runs: waits for it.
           Live::tool_call({{{"id", "c9"}, {"name", "fast"}, {"args", {{"k", "v"}}}}}),
           // No call with both an id and a name: nothing runs, nothing is sent.
           Live::tool_call({{{"name", "fast"}}}), Live::tool_call(Json::array())},
          /*nth=*/1);
  fake.on("toolResponse", {Live::turn_complete()}, /*nth=*/2);
  auto fast_arguments = std::make_shared<std::vector<Json>>();
  // slow yields for 60 ms so the other calls of its batch finish first; fast records its arguments
  // to show what reached it.
  std::vector<vorn_core::Tool> tools = {
      vorn_core::Tool::from_function("slow", "Slow", Json::object(),
                                     [](Json) -> asio::awaitable<Json> {
                                       co_await vorn_test::sleep_ms(60);
                                       co_return Json("slow done");
                                     }),
      vorn_core::Tool::from_function("fast", "Fast", Json::object(),
                                     [fast_arguments](Json arguments) -> Json {
                                       fast_arguments->push_back(arguments);
                                       return "fast done";
                                     }),
      vorn_core::Tool::from_function("explode", "Fails", Json::object(),
                                     [](Json) -> Json { throw std::runtime_error("secret internal detail"); }),
      vorn_core::Tool::from_function("raw_bytes", "Bytes", Json::object(),
                                     [](Json) -> Json { return Json::binary({1, 2, 3}); })};
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("go")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; }, .event = terminate()}});
  vorn_test::LogCapture logs;
  GoogleRealtimeSession session(live_options(fake, tools));
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);

  auto responses = fake.client_messages("toolResponse");
  ASSERT_EQ(responses.size(), 2u);
  // Every failed call is answered with this generic text naming only the tool.
  auto failed = [](const char* name) { return Json{{"error", std::string("Tool '") + name + "' execution failed"}}; };
  struct Expected {
    std::string id;
    Json response;
  };
  // Answers are listed in call order even though the slow call finished last.
  const std::vector<Expected> first = {{"c1", {{"output", "slow done"}}}, {"c2", {{"output", "fast done"}}},
                                       {"c3", failed("missing")},       {"c4", failed("explode")},
                                       {"c5", failed("fast")},          {"c8", failed("raw_bytes")}};
  const Json& answered = responses[0]["functionResponses"];
  ASSERT_EQ(answered.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].id);
    EXPECT_EQ(answered[i]["id"], first[i].id);
    EXPECT_EQ(answered[i]["response"], first[i].response);
    EXPECT_EQ(answered[i]["scheduling"], "INTERRUPT");
  }
  // c9, from the batch that waited, is answered in its own second toolResponse.
  EXPECT_EQ(responses[1]["functionResponses"][0]["id"], "c9");
  // A call without arguments runs with none; a non-mapping never reaches the tool.
  EXPECT_EQ(*fast_arguments, (std::vector<Json>{Json::object(), {{"k", "v"}}}));

  // Calls start in call order and complete in the order they finish: the slow one last.
  // Batches never overlap: the second starts once the first has answered.
  std::vector<std::string> starts;
  std::vector<Json> completions;
  // Indices into the speaker's events, used to compare when the slow call ended with when c9
  // started.
  std::ptrdiff_t slow_end = -1;
  std::ptrdiff_t second_start = -1;
  const auto& events = speaker->events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].is_activity(RealtimeActivityType::TOOL_CALL)) {
      starts.push_back(events[i].metadata["id"].get<std::string>());
      if (starts.back() == "c9") second_start = static_cast<std::ptrdiff_t>(i);
    }
    if (events[i].is_activity(RealtimeActivityType::TOOL_CALL_COMPLETE)) {
      completions.push_back(events[i].metadata["result"]);
      if (completions.back() == Json{{"output", "slow done"}}) slow_end = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c8", "c9"}));
  ASSERT_EQ(completions.size(), 7u);
  // The sixth completion is the slow call's, after the five quick calls of the first batch; c9
  // completes last.
  EXPECT_EQ(completions[5], (Json{{"output", "slow done"}}));
  EXPECT_EQ(completions[6], (Json{{"output", "fast done"}}));
  EXPECT_LT(slow_end, second_start);
  auto no_arguments_start = std::find_if(events.begin(), events.end(), [](const RealtimeEvent& event) {
    return event.is_activity(RealtimeActivityType::TOOL_CALL) && event.metadata["id"] == "c2";
  });
  ASSERT_NE(no_arguments_start, events.end());
  // A call without args is announced with an empty object in its TOOL_CALL event.
  EXPECT_EQ(no_arguments_start->metadata, (Json{{"id", "c2"}, {"name", "fast"}, {"args", Json::object()}, {"data", nullptr}}));

  // The failures' own texts stay in the local log.
  EXPECT_EQ(logs.messages(LogLevel::ERROR).size(), 4u);
  EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Error executing tool 'explode'\nsecret internal detail"));
  // For an unknown tool, the logged error text is the quoted tool name.
  EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Error executing tool 'missing'\n'missing'"));
  // client_frames holds the raw text of every frame the session sent.
  for (const auto& frame : fake.client_frames()) EXPECT_EQ(frame.find("secret internal detail"), std::string::npos);
}

TEST(GoogleRealtimeSession, InputEventsBecomeRealtimeInputByKind) {
  Live fake;
  // The fifth realtimeInput is the last input actually sent, the accented text; the three
  // activities before the audio are never sent.
  fake.on("realtimeInput", {Live::turn_complete()}, /*nth=*/5);
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      // Activities are signals between streamers and session, never words of the user.
      {.event = RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
      {.event = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)},
      {.event = RealtimeEvent::activity("tool_call", {{"name", "lookup"}})},
      {.event = RealtimeEvent::input_audio("\x01\x02\x03\x04")},
      {.event = RealtimeEvent::input_audio("\x05\x06", {{"mime_type", "audio/pcm;rate=16000"}})},
      {.event = RealtimeEvent::input_image("png", {{"mime_type", "image/png"}})},
      {.event = RealtimeEvent::input_text("")},
      {.event = RealtimeEvent::input_text("caf\xc3\xa9")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; }, .event = terminate()},
      {.event = RealtimeEvent::input_text("never sent")}});
  GoogleRealtimeSession session(live_options(fake));
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // Audio without a mime_type is sent as audio/pcm, a given mime type passes through, an empty
  // text is still sent, and text bytes outside ASCII pass through unchanged.
  EXPECT_EQ(fake.client_messages("realtimeInput"),
            (std::vector<Json>{{{"audio", {{"data", "AQIDBA=="}, {"mimeType", "audio/pcm"}}}},
                               {{"audio", {{"data", "BQY="}, {"mimeType", "audio/pcm;rate=16000"}}}},
                               {{"video", {{"data", "cG5n"}, {"mimeType", "image/png"}}}},
                               {{"text", ""}},
                               {{"text", "caf\xc3\xa9"}}}));
  // Without tools the setup declares none.
  EXPECT_FALSE(fake.client_messages("setup")[0].contains("tools"));
}

TEST(GoogleRealtimeSession, ServerMessagesAreReadFieldByField) {
  Live fake;
  const std::string audio(8, '\x07');
  // The stream mixes frames that cannot be read as messages with fields of the wrong type; each is
  // skipped and the conversation goes on. A JSON object arriving in a text frame is read like any
  // other, and messages without serverContent, empty parts and model text parts produce no events.
  fake.on("realtimeInput",
          {Live::raw_text("not json"), Live::raw_text("[1, 2]"), Live::binary(std::string("\xff\x00\x01", 3)),
           Live::raw_text(R"({"serverContent": {"outputTranscription": {"text": "from a text frame"}}})"),
           Live::message({{"usageMetadata", {{"totalTokenCount", 5}}}}),
           Live::server_content({{"modelTurn", {{"parts", Json::array()}}}}),
           Live::server_content({{"modelTurn",
                                  {{"parts",
                                    {{{"text", "model text is not spoken"}},
                                     {{"inlineData", {{"data", 5}}}},
                                     {{"inlineData", {{"data", "not base64!"}}}},
                                     {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", pystyle::b64encode(audio)}}}}}}}}}),
           Live::input_transcript("", true),
           Live::server_content({{"interrupted", nullptr}, {"generationComplete", "yes"}, {"turnComplete", 1},
                                 {"outputTranscription", {{"text", "kept"}, {"finished", nullptr}}}}),
           // A finished transcription and the end of the generation: two assistant boundaries.
           Live::server_content({{"outputTranscription", {{"text", "done"}, {"finished", true}}},
                                 {"generationComplete", true},
                                 {"turnComplete", true}}),
           Live::server_content({{"interrupted", true}, {"generationComplete", true}, {"turnComplete", true}}),
           Live::server_content("not an object")},
          /*nth=*/1);
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  // Six is the total number of text_complete activities the replies produce, so terminate comes
  // only after every message was read.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("go")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 6; }, .event = terminate()}});
  vorn_test::LogCapture logs;
  GoogleRealtimeSession session(live_options(fake));
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // Only fields of the expected type count: interrupted null, generationComplete 'yes',
  // turnComplete 1 and finished null produce nothing, so that message yields only 'kept'. An empty
  // finished input transcript yields its user boundary but no text. A message with interrupted,
  // generationComplete and turnComplete together gives the interruption first, then the assistant
  // boundary, then the roleless one.
  EXPECT_EQ(speaker->events(), (std::vector<RealtimeEvent>{
                                   RealtimeEvent::output_text("from a text frame"),
                                   RealtimeEvent::output_audio(audio),
                                   turn_boundary("user"),
                                   RealtimeEvent::output_text("kept"),
                                   RealtimeEvent::output_text("done"),
                                   turn_boundary("assistant"),
                                   turn_boundary("assistant"),
                                   turn_boundary(),
                                   RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
                                   turn_boundary("assistant"),
                                   turn_boundary(),
                               }));
  EXPECT_EQ(count_messages(logs, LogLevel::WARNING, "Skipping malformed message from Gemini Live."), 3u);
  EXPECT_EQ(count_messages(logs, LogLevel::WARNING, "Unable to decode audio payload."), 1u);
}

TEST(GoogleRealtimeSession, FailuresLeaveStartTyped) {
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = [] {
    return std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("go")}});
  };
  {
    // A refused handshake, not grouped; no streamer was touched.
    Live fake;
    auto options = live_options(fake);
    // The fake answers only its own path, so this handshake is refused.
    options.base_url = fake.server().ws_url("/elsewhere");
    GoogleRealtimeSession session(std::move(options));
    auto outcome = converse(session, {user()}, {speaker});
    EXPECT_THROW(std::rethrow_exception(outcome), vorn_net::TransportError);
  }
  {
    // A setup the server refuses by closing the socket.
    Live fake(/*answer_setup=*/false);
    fake.on("setup", {Live::close_stream()});
    GoogleRealtimeSession session(live_options(fake));
    auto outcome = converse(session, {user()}, {speaker});
    EXPECT_THROW(std::rethrow_exception(outcome), exceptions::RizurodezRuntimeError);
    // No input is sent while the setup is unanswered.
    EXPECT_EQ(fake.client_messages("realtimeInput").size(), 0u);
  }
  {
    // The server closes without a go-away notice: a failure of the connection's group.
    Live fake;
    fake.on("realtimeInput", {Live::close_stream()});
    GoogleRealtimeSession session(live_options(fake));
    auto outcome = converse(session, {user()}, {speaker});
    auto members = group_members(outcome);
    ASSERT_EQ(members.size(), 1u);
    // Once a connection is running, its failures come out as members of its group, unlike the
    // failures before it.
    EXPECT_THROW(std::rethrow_exception(members[0]), exceptions::RizurodezRuntimeError);
  }
  {
    // An oversized server message fails the read.
    Live fake;
    fake.on("realtimeInput", {Live::output_transcript(std::string(8192, 'a'))});
    auto options = live_options(fake);
    // 8192 bytes of transcript exceed the 1024-byte limit on incoming messages.
    options.max_message_bytes = 1024;
    GoogleRealtimeSession session(std::move(options));
    auto outcome = converse(session, {user()}, {speaker});
    auto members = group_members(outcome);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(members[0]), vorn_net::TransportError);
  }
  struct SettingCase {
    std::string name;
    Json config;
    bool is_type_error;
  };
  // A session_resumption setting from the caller is a type error, and an unrecognised key a value
  // error.
  const std::vector<SettingCase> settings = {
      {"resumption given twice", {{"session_resumption", {{"handle", "x"}}}}, true},
      {"unknown setting", {{"brand_new_setting", 1}}, false},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    // Refused before any connection is opened, at every start.
    Live fake;
    auto options = live_options(fake);
    options.config = setting.config;
    GoogleRealtimeSession session(std::move(options));
    // Starting twice shows the check runs at each start, and neither attempt opens a connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto outcome = converse(session, {user()}, {speaker});
      if (setting.is_type_error) {
        EXPECT_THROW(std::rethrow_exception(outcome), exceptions::RizurodezTypeError);
      } else {
        EXPECT_THROW(std::rethrow_exception(outcome), exceptions::RizurodezValueError);
      }
    }
    EXPECT_EQ(fake.connections(), 0u);
  }
  // Without a key: the environment's key goes to Google's own address only, never to
  // another server.
  for (const char* environment : {static_cast<const char*>(nullptr), "AIza-from-the-environment"}) {
    vorn_test::ScopedEnv key("GOOGLE_API_KEY", environment);
    Live fake;
    GoogleRealtimeSession session({.model_name = kModel, .base_url = fake.base_url()});
    auto outcome = converse(session, {user()}, {speaker});
    EXPECT_THROW(std::rethrow_exception(outcome), exceptions::RizurodezValueError);
    EXPECT_EQ(fake.connections(), 0u);
  }
  // None of these failing starts left the shared speaker initialized.
  EXPECT_FALSE(speaker->is_initialized());
}

TEST(GoogleRealtimeSession, CancellationFromOutsideLeavesStartAsACancellation) {
  Live fake;
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = RealtimeEvent::input_text("Hello")}});
  // With keeps_feeding set, the conversation does not end before the timeout.
  user->keeps_feeding = true;
  vorn_test::LogCapture logs;
  GoogleRealtimeSession session(live_options(fake));
  std::optional<InputStreamers> inputs = InputStreamers{user};
  std::optional<OutputStreamers> outputs = OutputStreamers{speaker};
  bool left_cancelled = false;
  // The catch records whether what leaves start is a cancellation, then rethrows so the timeout
  // helper sees it.
  auto conversation = [&]() -> asio::awaitable<void> {
    try {
      co_await session.start(inputs, outputs);
    } catch (...) {
      left_cancelled = vorn_core::is_cancellation(std::current_exception());
      throw;
    }
  };
  // The 300 ms timeout cancels the coroutine from outside; start must end as a cancellation, log
  // no end notice, close both streamers and close the socket.
  EXPECT_THROW(vorn_test::run_with_timeout(conversation, std::chrono::milliseconds(300)), vorn_test::CoroutineTimedOut);
  EXPECT_TRUE(left_cancelled);
  EXPECT_EQ(count_messages(logs, LogLevel::INFO, kEnded), 0u);
  EXPECT_FALSE(user->is_initialized());
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_TRUE(fake.server().wait_for_open_connections_at_most(0));
}

TEST(GoogleRealtimeSession, VertexAIConnectsWithTheServiceAccountsToken) {
  vorn_test::GoogleFake google;
  // The fake token server is given the account's public key and issues fake-token-1 on the first
  // request.
  auto account = vorn_test::make_test_service_account(google.token_uri(), "vertex-project");
  google.set_public_key(account.public_key_pem);
  Live fake;
  fake.on("realtimeInput", {Live::turn_complete()});
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("go")},
      {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; }, .event = terminate()}});
  GoogleRealtimeSession session(
      {.model_name = kModel, .credentials_info = account.info, .location = "europe-west4", .base_url = fake.base_url()});
  // Service-account credentials select Vertex AI, taking the project from the account and the
  // location from the options.
  EXPECT_EQ(session.client_params["vertexai"], true);
  EXPECT_EQ(session.client_params["project"], "vertex-project");
  EXPECT_EQ(session.client_params["location"], "europe-west4");
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  auto handshake = fake.handshake();
  // Vertex AI uses its own service path and a bearer token instead of the key header, and the
  // model is named by its full project and location resource.
  EXPECT_EQ(handshake.path, "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent");
  EXPECT_EQ(handshake.header("authorization"), "Bearer fake-token-1");
  EXPECT_FALSE(handshake.header("x-goog-api-key"));
  EXPECT_EQ(fake.client_messages("setup")[0]["model"],
            "projects/vertex-project/locations/europe-west4/publishers/google/models/gemini-live-test");
  // One token request serves the whole conversation.
  EXPECT_EQ(google.token_requests().size(), 1u);
}

TEST(GoogleRealtimeSession, ConstructionCredentialsAndBetaNotice) {
  {
    vorn_test::LogCapture logs;
    // An empty API key still counts as given: client_params holds it alone, and project and
    // location are ignored.
    GoogleRealtimeSession session({.model_name = "m", .api_key = "", .project_id = "p", .location = "l"});
    EXPECT_EQ(session.client_params, (Json{{"api_key", ""}}));
    EXPECT_TRUE(logs.contains(LogLevel::INFO,
                              "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes in "
                              "the future.\nIt is intended only for quick prototyping in local environments.\n"
                              "Please avoid using it in production environments."));
  }
  // With no credentials at all, client_params stays empty even though a project is named.
  GoogleRealtimeSession none({.model_name = "m", .project_id = "p"});
  EXPECT_EQ(none.client_params, Json::object());
  auto account = vorn_test::make_test_service_account("http://127.0.0.1:9/token", "own-project");
  // A project in the options overrides the account's own; location falls back to us-central1.
  GoogleRealtimeSession chosen({.model_name = "m", .credentials_path = account.path, .project_id = "chosen"});
  EXPECT_EQ(chosen.client_params["project"], "chosen");
  EXPECT_EQ(chosen.client_params["location"], "us-central1");
  try {
    // An empty key together with a credentials path is still two credentials.
    GoogleRealtimeSession both({.model_name = "m", .api_key = "", .credentials_path = account.path});
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_EQ(error.message(),
              "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
              "Google Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
  }
  // A config that is not a JSON object is a type error at construction.
  EXPECT_THROW(GoogleRealtimeSession({.model_name = "m", .api_key = "k", .config = Json::array()}),
               exceptions::RizurodezTypeError);
}

TEST(GoogleRealtimeSession, BuildsTheLiveConnectionSettings) {
  auto calls = std::make_shared<std::vector<Json>>();
  vorn_core::Tool weather = weather_tool(calls);
  // A second tool with the same name and no description.
  vorn_core::Tool later = vorn_core::Tool::from_function("get_weather", std::nullopt, Json::object(),
                                                         [](Json) -> Json { return 2; });
  const Json defaults = DEFAULT_LIVE_CONNECT_CONFIG();
  const Json weather_declaration = GoogleRealtimeSession::_format_tool(weather);
  struct Case {
    std::string name;
    std::vector<vorn_core::Tool> tools;
    std::optional<Json> config;
    Json expected;
  };
  // Each case's expectation is the defaults with one key changed; comparing dump() output checks
  // key order too.
  Json text_only = defaults;
  text_only["response_modalities"] = {"TEXT"};
  Json caller_tools = defaults;
  caller_tools["tools"] = {{{"google_search", Json::object()}}};
  Json replaced = defaults;
  replaced["tools"] = {{{"functionDeclarations", {weather_declaration, GoogleRealtimeSession::_format_tool(later)}}}};
  // A caller's config key replaces the default of that key whole, and tools given to the session
  // replace any tools in the config, all declarations going into one functionDeclarations entry.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, defaults},
      {"modalities replaced whole", {}, Json{{"response_modalities", {"TEXT"}}}, text_only},
      {"caller's tools kept without tools", {}, Json{{"tools", {{{"google_search", Json::object()}}}}}, caller_tools},
      {"tools replace the caller's", {weather, later}, Json{{"tools", {{{"google_search", Json::object()}}}}}, replaced},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(GoogleRealtimeSession::_build_config(item.tools, item.config).dump(), item.expected.dump());
  }
  // The defaults keep snake_case keys; the camelCase wire form comes from build_google_live_setup.
  EXPECT_EQ(defaults.dump(),
            R"({"response_modalities":["AUDIO"],"input_audio_transcription":{},"output_audio_transcription":{}})");
  // With two tools of one name, the later one wins in tool_dict, as its missing description shows.
  GoogleRealtimeSession twice({.model_name = "m", .api_key = "k", .tools = {weather, later}});
  ASSERT_EQ(twice.tool_dict.size(), 1u);
  EXPECT_EQ(twice.tool_dict.at("get_weather").description, std::nullopt);

  // References are replaced by their definitions and the top-level "$defs" goes.
  vorn_core::Tool referencing = vorn_core::Tool::from_function(
      "plan", "Plans", Json::parse(R"({"type": "object", "properties": {"stop": {"$ref": "#/$defs/Stop"},
        "stops": {"type": "array", "items": {"$ref": "#/$defs/Stop"}}},
        "$defs": {"Stop": {"type": "object", "properties": {"city": {"type": "string"}}, "$defs": {"kept": 1}}}})"),
      [](Json) -> Json { return 1; });
  // The definition is inlined as written, including its own nested $defs; only the top-level $defs
  // is removed.
  const Json stop = Json::parse(R"({"type": "object", "properties": {"city": {"type": "string"}}, "$defs": {"kept": 1}})");
  EXPECT_EQ(GoogleRealtimeSession::_format_tool(referencing),
            (Json{{"name", "plan"},
                  {"description", "Plans"},
                  {"parameters", {{"type", "object"}, {"properties", {{"stop", stop}, {"stops", {{"type", "array"}, {"items", stop}}}}}}},
                  {"behavior", "NON_BLOCKING"}}));
  // A reference to an absent definition and a definition that refers to itself both make
  // construction fail.
  for (const char* schema : {R"({"properties": {"a": {"$ref": "#/$defs/Missing"}}})",
                             R"({"$defs": {"Node": {"properties": {"next": {"$ref": "#/$defs/Node"}}}},
                                 "properties": {"head": {"$ref": "#/$defs/Node"}}})"}) {
    SCOPED_TRACE(schema);
    vorn_core::Tool broken = vorn_core::Tool::from_function("broken", "B", Json::parse(schema), [](Json) -> Json { return 1; });
    EXPECT_THROW(GoogleRealtimeSession({.model_name = "m", .api_key = "k", .tools = {broken}}), exceptions::RizurodezValueError);
  }
}

TEST(GoogleRealtimeSession, SetupMessageFromTheSettings) {
  // Snake_case keys become camelCase at every depth; generation settings at the top level and
  // inside generation_config merge into one generationConfig, a string system instruction becomes
  // one text part, null values are dropped, and tools pass through with their keys untouched.
  const Json config{{"response_modalities", {"AUDIO"}},
                    {"temperature", 0.2},
                    {"generation_config", {{"top_k", 3}, {"stop_sequences", {"END"}}}},
                    {"speech_config", {{"voice_config", {{"prebuilt_voice_config", {{"voice_name", "Kore"}}}}}}},
                    {"system_instruction", "Be brief."},
                    {"realtime_input_config", {{"automatic_activity_detection", {{"disabled", true}}}}},
                    {"tools", {{{"function_declarations", {{{"name", "snake_kept"}}}}}}},
                    {"seed", nullptr}};
  const Json expected{
      {"setup",
       {{"model", "models/m"},
        {"generationConfig",
         {{"responseModalities", {"AUDIO"}},
          {"temperature", 0.2},
          {"topK", 3},
          {"stopSequences", {"END"}},
          {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", "Kore"}}}}}}}}},
        {"systemInstruction", {{"parts", {{{"text", "Be brief."}}}}}},
        {"realtimeInputConfig", {{"automaticActivityDetection", {{"disabled", true}}}}},
        {"tools", {{{"function_declarations", {{{"name", "snake_kept"}}}}}}},
        {"sessionResumption", {{"handle", "h-1"}}}}}};
  EXPECT_EQ(build_google_live_setup("models/m", config, "h-1"), expected);
  // A null handle leaves sessionResumption as an empty object.
  EXPECT_EQ(build_google_live_setup("models/m", Json::object(), nullptr),
            (Json{{"setup", {{"model", "models/m"}, {"sessionResumption", Json::object()}}}}));
}

TEST(GoogleRealtimeSession, ReconnectsOnlyOnGroupsOfReconnectSignalsAlone) {
  auto signal = [] { return std::make_exception_ptr(ReconnectNeededError()); };
  auto other = [] { return std::make_exception_ptr(std::runtime_error("other")); };
  struct Case {
    std::string name;
    std::vector<std::exception_ptr> members;
    bool expected;
  };
  // Reconnection needs every member to be a ReconnectNeededError itself; any other member, or
  // signals nested one group deeper, rules it out.
  const std::vector<Case> cases = {
      {"one signal", {signal()}, true},
      {"two signals", {signal(), signal()}, true},
      {"a signal and another failure", {signal(), other()}, false},
      {"a nested group of signals", {std::make_exception_ptr(vorn_core::ExceptionGroup({signal()}))}, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(GoogleRealtimeSession::_can_reconnect(vorn_core::ExceptionGroup(item.members)), item.expected);
  }
  // The signal's fixed message, code and class name.
  ReconnectNeededError error;
  EXPECT_EQ(error.message(), "The connection is closing soon; session resumption should be attempted.");
  EXPECT_EQ(error.code(), "VORN-INF-RECONNECT-NEEDED");
  EXPECT_EQ(error.class_name(), "ReconnectNeededError");
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
