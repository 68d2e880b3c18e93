// The orchestrator loop and the base session, against an in-memory provider that echoes
// text and audio input back as output.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/realtime_conversation.hpp"
#include "support/realtime_echo_session.hpp"
#include "support/recording_log_sink.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using vorn_test::converse;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;
using vorn_test::terminate;

using vorn_test::EchoOrchestrator;
using vorn_test::EchoSession;

// Wraps vorn_core::is_cancellation so a test can check that the outcome returned by converse is a
// cancellation, which is how a termination event ends a conversation in these tests.
bool is_cancellation_error(const std::exception_ptr& error) { return vorn_core::is_cancellation(error); }

// Initialization runs over the inputs in list order and then the outputs. Closing then runs in
// that same order. Every output streamer receives the same event sequence.
TEST(RealtimeOrchestrator, TerminationEndsTheConversationAndClosesEveryStreamerInOrder) {
  auto journal = vorn_test::make_journal();
  auto speaker = std::make_shared<RecordingOutputStreamer>("out-1", journal);
  // The terminate step waits for the echo's text_complete activity, so termination cannot overtake
  // the reply to "hi".
  auto keyboard = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("hi")},
                             {.wait_until = [&] { return speaker->count_activity("text_complete") == 1; },
                              .event = terminate()}},
      "in-1", journal);
  // An input streamer with an empty script is still initialized and closed like the others.
  auto idle = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-2", journal);
  auto log = std::make_shared<RecordingOutputStreamer>("out-2", journal);
  // A null retry config gives the session its defaults, a 3600 second timeout and no retries, as
  // the defaults test checks.
  EchoSession session(std::nullopt);
  auto outcome = converse(session, {keyboard, idle}, {speaker, log});
  EXPECT_TRUE(is_cancellation_error(outcome));
  EXPECT_EQ(*journal, (std::vector<std::string>{"initialize in-1", "initialize in-2", "initialize out-1",
                                                "initialize out-2", "close in-1", "close in-2", "close out-1",
                                                "close out-2"}));
  // Two events: the "echo: hi" text and the text_complete activity that released the terminate
  // step.
  ASSERT_EQ(speaker->events().size(), 2u);
  EXPECT_EQ(speaker->events()[0], RealtimeEvent::output_text("echo: hi"));
  // The second output streamer saw exactly what the first saw, so each event is fanned out to
  // every output streamer.
  EXPECT_EQ(log->events(), speaker->events());
  EXPECT_FALSE(keyboard->is_initialized());
  EXPECT_FALSE(log->is_initialized());
}

// Without stopping the dispatcher and the input tasks first, the events still flowing
// during the closes reach streamers that are already closed, the conversation fails with
// "The streamer is not initialized" and the streamers after it stay open.
TEST(RealtimeOrchestrator, ShutdownNeverUsesAClosedStreamerAndClosesThemAll) {
  // Shutdown races with events still in flight, so the conversation is repeated 20 times to raise
  // the odds of an event arriving during the closes.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto journal = vorn_test::make_journal();
    auto first = std::make_shared<RecordingOutputStreamer>("out-1", journal);
    auto second = std::make_shared<RecordingOutputStreamer>("out-2", journal);
    auto microphone = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "mic", journal);
    microphone->keeps_feeding = true;  // every chunk comes back as output audio
    // Termination is sent once out-1 holds five events, while microphone audio is still being
    // echoed, so output is in flight at shutdown.
    auto keyboard = std::make_shared<ScriptedInputStreamer>(
        std::vector<InputStep>{{.wait_until = [&] { return first->events().size() >= 5; }, .event = terminate()}},
        "keyboard", journal);
    EchoSession session(std::nullopt);
    auto outcome = converse(session, {keyboard, microphone}, {first, second});
    // Printing the outcome's message makes a failure such as "The streamer is not initialized"
    // visible when this assertion fails.
    ASSERT_TRUE(is_cancellation_error(outcome)) << vorn_core::message_of(outcome);
    // Four closes means each of the two inputs and each of the two outputs was closed once, none
    // skipped.
    EXPECT_EQ(std::count_if(journal->begin(), journal->end(), [](const std::string& line) { return line.starts_with("close"); }),
              4);
    EXPECT_FALSE(first->is_initialized());
    EXPECT_FALSE(second->is_initialized());
    EXPECT_FALSE(microphone->is_initialized());
  }
}

// Runs the output dispatcher alone, without a session, to check how the interruption flag filters
// queued events.
TEST(RealtimeOrchestrator, InterruptionDropsNonActivityOutputUntilTheInterruptionEvent) {
  vorn_test::run([]() -> asio::awaitable<void> {
    // The task group runs on the test coroutine's executor and is handed to the orchestrator
    // through its parts.
    vorn_core::TaskGroup group(co_await asio::this_coro::executor);
    auto state = std::make_shared<RealtimeState>();
    auto output_queue = std::make_shared<RealtimeEventQueue>();
    auto first = std::make_shared<RecordingOutputStreamer>();
    auto second = std::make_shared<RecordingOutputStreamer>();
    // No session start runs here, so both streamers are initialized by hand against the shared
    // state the orchestrator reads.
    co_await first->initialize(state);
    co_await second->initialize(state);
    // Built directly from parts, with an empty input queue and no input streamers, so only
    // _stream_output does any work.
    auto orchestrator = std::make_shared<EchoOrchestrator>(RealtimeOrchestrator::Parts{
        .task_group = &group,
        .input_queue = std::make_shared<RealtimeEventQueue>(),
        .output_queue = output_queue,
        .input_streamers = {},
        .output_streamers = {first, second},
        .state = state,
        .logger = vorn_core::LoggerManager().get_logger("test")});
    // The flag is raised before anything is dispatched, so the first events meet an interruption
    // already in progress.
    co_await state->set_interruption(true);
    const std::vector<RealtimeEvent> queued = {
        RealtimeEvent::output_audio("a1"),
        RealtimeEvent::output_text("t"),
        RealtimeEvent::input_text("user"),
        RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
        RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
        RealtimeEvent::output_audio("a2"),
        // A second interruption while the flag is clear is delivered too.
        RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
    };
    // Each event is pushed as a copy, so queued stays intact for the comparisons below.
    for (const auto& event : queued) output_queue->try_push(RealtimeEvent(event));
    output_queue->close();  // the dispatcher returns once the queue is drained
    // Runs the dispatcher inline until the closed queue has been drained.
    co_await orchestrator->_stream_output();
    // Trace: events 0 to 2 (audio, text, input text) are dropped while the flag is set. Event 3 is
    // an activity and passes. Event 4, the interruption, passes and clears the flag. Events 5 and
    // 6 then pass normally.
    const std::vector<RealtimeEvent> expected = {queued[3], queued[4], queued[5], queued[6]};
    EXPECT_EQ(first->events(), expected);
    EXPECT_EQ(second->events(), expected);
    // Delivering the interruption event cleared the flag.
    EXPECT_FALSE(co_await state->get_interruption());
  });
}

// out-1 throws on its first event. The failure reaches the caller wrapped in an ExceptionGroup,
// and the remaining closes still run.
TEST(RealtimeOrchestrator, FailingHandleEndsTheConversationAsAGroupFailureAfterClosingAll) {
  auto journal = vorn_test::make_journal();
  auto first = std::make_shared<RecordingOutputStreamer>("out-1", journal);
  first->fail_on_event = 0;
  auto second = std::make_shared<RecordingOutputStreamer>("out-2", journal);
  auto keyboard = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.event = RealtimeEvent::input_text("hi")}}, "in", journal);
  EchoSession session(std::nullopt);
  auto outcome = converse(session, {keyboard}, {first, second});
  // Rethrowing sorts the outcome by type; any exception other than an ExceptionGroup escapes and
  // fails the test.
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[0]), "handle failed: out-1");
  }
  // out-1 fails before out-2 is handed the event, so out-2 never receives anything.
  EXPECT_TRUE(second->events().empty());
  EXPECT_EQ(journal->back(), "close out-2");
}

// Initialization stops at the first failure, but closing still covers every streamer.
TEST(RealtimeOrchestrator, FailedInitializeStillClosesEveryStreamer) {
  auto journal = vorn_test::make_journal();
  auto a = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-1", journal);
  auto b = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-2", journal,
                                                   vorn_test::StreamerFaults{.fail_initialize = true});
  auto c = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-3", journal);
  auto out = std::make_shared<RecordingOutputStreamer>("out", journal);
  EchoSession session(std::nullopt);
  auto outcome = converse(session, {a, b, c}, {out});
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[0]), "initialize failed: in-2");
  }
  // in-3 and out were never initialized, yet each is still closed.
  EXPECT_EQ(*journal, (std::vector<std::string>{"initialize in-1", "initialize in-2", "close in-1", "close in-2",
                                                "close in-3", "close out"}));
}

// in-1 terminates at once. in-2 then throws from close, and closing stops at that point.
TEST(RealtimeOrchestrator, FailedCloseStopsTheClosing) {
  auto journal = vorn_test::make_journal();
  auto a = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = terminate()}}, "in-1", journal);
  auto b = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-2", journal,
                                                   vorn_test::StreamerFaults{.fail_close = true});
  auto c = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{}, "in-3", journal);
  auto out = std::make_shared<RecordingOutputStreamer>("out", journal);
  EchoSession session(std::nullopt);
  auto outcome = converse(session, {a, b, c}, {out});
  try {
    std::rethrow_exception(outcome);
  } catch (const vorn_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[0]), "close failed: in-2");
  }
  // Nothing after in-2 in the close order is closed, so in-3 never gets a close.
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "close in-3"), 0);
  // Outputs are closed after inputs, so out is left initialized.
  EXPECT_TRUE(out->is_initialized());
}

// Each case leaves one list explicitly empty. An empty list is refused even when the other list is
// left to defaults (the null case).
TEST(BaseRealtimeSession, EmptyStreamerListsFailBeforeAnythingIsMade) {
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto keyboard = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
  struct Case {
    std::optional<InputStreamers> inputs;
    std::optional<OutputStreamers> outputs;
  };
  for (const Case& item : {Case{InputStreamers{}, OutputStreamers{speaker}}, Case{std::nullopt, OutputStreamers{}},
                           Case{InputStreamers{keyboard}, OutputStreamers{}}}) {
    EchoSession session(std::nullopt);
    try {
      vorn_test::run([&]() -> asio::awaitable<void> { co_await session.start(item.inputs, item.outputs); });
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_EQ(error.message(), "IO streamers cannot be empty. Provide at least one IO streamer and retry.");
    }
    // No state was recorded, so the emptiness check runs before anything is created for the start.
    EXPECT_TRUE(session.states.empty());
  }
}

TEST(BaseRealtimeSession, DefaultsAndOneStatePerStartSharedByItsAttempts) {
  EchoSession plain(std::nullopt);
  EXPECT_EQ(plain.retry_config.timeout, 3600.0);
  EXPECT_EQ(plain.retry_config.max_retries, 0);

  // Zero base delay and no jitter keep the retry from sleeping.
  vorn_core::RetryConfig retrying;
  retrying.max_retries = 2;
  retrying.base_delay = 0.0;
  retrying.jitter = false;
  EchoSession session(retrying);
  // The first attempt fails and the retry reaches the termination, giving two attempts within one
  // start.
  session.failures_before_success = 1;
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto keyboard = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = terminate()}});
  EXPECT_TRUE(is_cancellation_error(converse(session, {keyboard}, {speaker})));
  ASSERT_EQ(session.states.size(), 2u);
  // Both attempts of that one start share the same state.
  EXPECT_EQ(session.states[0], session.states[1]);
  // A fresh script for the second start.
  keyboard = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = terminate()}});
  converse(session, {keyboard}, {speaker});
  // A second start gets a state of its own.
  EXPECT_NE(session.states.back(), session.states[0]);
}

TEST(BaseRealtimeSession, DefaultStreamersAreTheKeyboardAndTheConsoleAndTheBaseStartIsNotImplemented) {
  EchoSession recorder(std::nullopt);
  // With only_records set, start records the class names of the streamers it would use instead of
  // running a conversation.
  recorder.only_records = true;
  // start() with no arguments leaves both lists to their defaults.
  vorn_test::run([&]() -> asio::awaitable<void> { co_await recorder.start(); });
  EXPECT_EQ(recorder.streamer_classes,
            (std::vector<std::string>{"KeyboardInputStreamer", "ConsoleOutputStreamer"}));
  EchoSession session(std::nullopt);
  // A registered default is used when the caller gives no list.
  set_default_input_streamer(
      [] { return std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{{.event = terminate()}}); });
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  // With no input list given, the registered default factory supplies the input streamer.
  std::optional<InputStreamers> no_inputs;
  std::optional<OutputStreamers> outputs = OutputStreamers{speaker};
  std::exception_ptr outcome;
  try {
    vorn_test::run([&]() -> asio::awaitable<void> { co_await session.start(no_inputs, outputs); });
  } catch (...) {
    outcome = std::current_exception();
  }
  EXPECT_TRUE(is_cancellation_error(outcome));
  // One start, recorded with one input streamer: the single one the factory produced.
  ASSERT_EQ(session.input_counts.size(), 1u);
  EXPECT_EQ(session.input_counts[0], 1u);
  // Clearing the registration keeps the global default from reaching later tests.
  set_default_input_streamer(nullptr);

  EchoSession base_caller(std::nullopt);
  // calls_base makes the echo session defer to the base class start, which has no implementation.
  base_caller.calls_base = true;
  auto keyboard = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
  try {
    std::rethrow_exception(converse(base_caller, {keyboard}, {speaker}));
  } catch (const exceptions::RizurodezNotImplementedError& error) {
    EXPECT_EQ(error.message(), "This functionality is not implemented. Override it in a subclass.");
  }
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
