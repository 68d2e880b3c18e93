// The output streamer contract, the event streamer and the console streamer.
#include <gtest/gtest.h>

#include <sstream>

#include "streamer_test_support.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_core/event.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/console_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/event_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using streamer_tests::outcome_of;

// "<type>=<value>" per emitted event (bytes as "<N bytes>/<value type>").
std::vector<std::string> emitted(const vorn_test::RecordingEventHandler& recorded) {
  // Turns the recorded events into comparable strings. Binary values show their size and value
  // type, strings appear as they are, and any other JSON is dumped.
  std::vector<std::string> lines;
  for (const auto& event : recorded.events()) {
    std::string value = event.value.is_binary()
                            ? "<" + std::to_string(event.value.get_binary().size()) + " bytes>/" + event.value_type
                        : event.value.is_string() ? event.value.get<std::string>()
                                                  : event.value.dump();
    lines.push_back(event.type + "=" + value);
  }
  return lines;
}

// Metadata defaults to null, which gives an activity carrying nothing but its type.
RealtimeEvent activity(RealtimeActivityType type, Json metadata = nullptr) {
  return RealtimeEvent::activity(type, std::move(metadata));
}

// Each case builds its own emitter, streamer and state, so a console mode left by one case cannot
// change the turn starts of the next.
TEST(EventOutputStreamer, TurnsOfBothSidesActivitiesAndAudioBecomeEmitterEvents) {
  struct Case {
    std::string name;
    std::vector<RealtimeEvent> events;
    std::vector<std::string> expected;
  } cases[] = {
      {"one output text", {RealtimeEvent::output_text("Hi")}, {"assistant_transcription_start=", "response=Hi"}},
      {"same speaker twice",
       {RealtimeEvent::output_text("Hel"), RealtimeEvent::output_text("lo")},
       {"assistant_transcription_start=", "response=Hel", "response=lo"}},
      {"text after an activity starts a turn again",
       {RealtimeEvent::output_text("a"), activity(RealtimeActivityType::TEXT_COMPLETE), RealtimeEvent::output_text("b")},
       {"assistant_transcription_start=", "response=a", R"(activity={"type":"text_complete"})",
        "assistant_transcription_start=", "response=b"}},
      {"speaker changes",
       {RealtimeEvent::output_text("q"), RealtimeEvent::input_text("user says"), RealtimeEvent::input_text(""),
        RealtimeEvent::output_text("r")},
       {"assistant_transcription_start=", "response=q", "user_transcription_start=", "response=user says",
        "response=", "assistant_transcription_start=", "response=r"}},
      {"activity metadata follows the type",
       {activity(RealtimeActivityType::TOOL_CALL, {{"name", "lookup"}, {"id", "c1"}})},
       {R"(activity={"type":"tool_call","name":"lookup","id":"c1"})"}},
      {"audio leaves the mode alone and images emit nothing",
       {RealtimeEvent::output_audio(std::string(6, '\0')), RealtimeEvent::output_image("img"),
        RealtimeEvent::output_text("t")},
       {"response=<6 bytes>/audio", "assistant_transcription_start=", "response=t"}},
  };
  // SCOPED_TRACE tags each failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [emitter, recorded] = vorn_test::recording_emitter();
    auto streamer = std::make_shared<EventOutputStreamer>(emitter);
    auto state = std::make_shared<RealtimeState>();
    // The fixed order of initialize, handle every event, then close is the order the streamer
    // requires.
    auto outcome = outcome_of([&]() -> asio::awaitable<void> {
      co_await streamer->initialize(state);
      for (const auto& event : c.events) co_await streamer->handle(event);
      co_await streamer->close();
    });
    EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
    EXPECT_EQ(emitted(*recorded), c.expected);
    // Closing the streamer leaves the emitter it was given open.
    EXPECT_FALSE(recorded->is_closed());
  }
}

// One streamer is misused three ways in turn: before initialize, with clashing metadata, and after
// close.
TEST(EventOutputStreamer, UseOutsideInitializationAndBadActivityMetadataFail) {
  vorn_test::LogCapture logs;
  auto [emitter, recorded] = vorn_test::recording_emitter();
  auto streamer = std::make_shared<EventOutputStreamer>(emitter);
  auto state = std::make_shared<RealtimeState>();
  // Handling before initialize fails with the "not initialized" message checked on the next line.
  auto before = outcome_of([&]() -> asio::awaitable<void> { co_await streamer->handle(RealtimeEvent::output_text("x")); });
  EXPECT_EQ(vorn_core::message_of(before), "The streamer is not initialized. Initialize the streamer before use and retry.");
  // The metadata holds a "type" key, which clashes with the type the activity itself puts into the
  // emitted JSON.
  Json clashing_metadata{{"type", "other"}};
  const RealtimeEvent clashing = activity(RealtimeActivityType::INTERRUPTION, clashing_metadata);
  auto clash = outcome_of([&]() -> asio::awaitable<void> {
    co_await streamer->initialize(state);
    co_await streamer->handle(clashing);
  });
  // The clash makes handle fail.
  EXPECT_TRUE(clash);
  // Even so, the shared console mode has already moved to ACTIVITY, so the state is updated before
  // the emission fails.
  EXPECT_EQ(vorn_test::run(state->get_console_mode()), RealtimeEventType::ACTIVITY);
  // Once closed, the streamer refuses handle with a RizurodezAttributeError.
  auto after = outcome_of([&]() -> asio::awaitable<void> {
    co_await streamer->close();
    co_await streamer->handle(RealtimeEvent::output_text("x"));
  });
  EXPECT_EQ(vorn_core::class_name_of(after), "RizurodezAttributeError");
  // None of the three failed attempts reached the emitter.
  EXPECT_TRUE(recorded->events().empty());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO,
                            "Starting 'EventOutputStreamer'. Output events will be emitted via the event emitter."));
}

// The same turn rules as the event streamer apply, but audio and images print nothing.
TEST(ConsoleOutputStreamer, PrintsTextTurnsAndActivitiesButNoAudio) {
  vorn_test::LogCapture logs;
  std::ostringstream console;
  auto streamer = std::make_shared<ConsoleOutputStreamer>(console);
  auto state = std::make_shared<RealtimeState>();
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    co_await streamer->initialize(state);
    co_await streamer->handle(RealtimeEvent::output_audio(std::string(4, '\0')));
    co_await streamer->handle(RealtimeEvent::output_text("Hello"));
    co_await streamer->handle(RealtimeEvent::output_image("img"));
    co_await streamer->handle(activity(RealtimeActivityType::TEXT_COMPLETE));
    co_await streamer->handle(RealtimeEvent::output_text("Again"));
    co_await streamer->close();
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // The text_complete activity ends the first turn, so "Again" opens a new one with its own start
  // line.
  EXPECT_EQ(console.str(),
            "assistant_transcription_start: \nresponse: Hello\nactivity: {\"type\":\"text_complete\"}\n"
            "assistant_transcription_start: \nresponse: Again\n");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO,
                            "Starting 'ConsoleOutputStreamer'. Transcriptions will be printed to the console."));
  // After close, handle fails in the same way as it does for the event streamer.
  auto closed = outcome_of([&]() -> asio::awaitable<void> { co_await streamer->handle(RealtimeEvent::output_text("x")); });
  EXPECT_EQ(vorn_core::class_name_of(closed), "RizurodezAttributeError");
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
