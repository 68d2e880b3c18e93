// The input streamer contract, the pushed-event streamer and the keyboard streamer (read
// from a pipe in place of a terminal).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/event_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using streamer_tests::drain;
using streamer_tests::is_cancellation;
using streamer_tests::outcome_of;
using streamer_tests::Pipe;

// Subclass whose stream_input only forwards to the base and which makes the protected
// initialization and termination checks public, so the test can drive the base contract on its
// own.
class ProbeInputStreamer : public BaseInputStreamer {
 public:
  ProbeInputStreamer() : BaseInputStreamer("ProbeInputStreamer") {}
  // Forwarding rather than doing real work lets the test reach the base class's own stream_input,
  // which fails as not implemented.
  asio::awaitable<void> stream_input() override { co_await BaseInputStreamer::stream_input(); }
  using BaseInputStreamer::_check_termination;
  using BaseInputStreamer::_validate_initialization;
};

// One probe moves through uninitialized, initialized, terminated and closed in this order, and
// each step relies on the state the one before left behind.
TEST(InputStreamerContract, InitializationCheckTerminationAndTheBaseStream) {
  vorn_test::LogCapture logs;
  auto probe = std::make_shared<ProbeInputStreamer>();
  try {
    probe->_validate_initialization();
    ADD_FAILURE() << "an uninitialized streamer passed the check";
  } catch (const exceptions::RizurodezAttributeError& error) {
    EXPECT_EQ(error.message(), "The streamer is not initialized. Initialize the streamer before use and retry.");
  }
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  // With a null queue, initialize returns without error, yet the check right after still throws,
  // so a streamer without a queue counts as uninitialized.
  auto no_queue = outcome_of([&]() -> asio::awaitable<void> { co_await probe->initialize(state, nullptr); });
  EXPECT_FALSE(no_queue);
  EXPECT_THROW(probe->_validate_initialization(), exceptions::RizurodezAttributeError);

  auto flag_down = outcome_of([&]() -> asio::awaitable<void> {
    co_await probe->initialize(state, queue);
    probe->_validate_initialization();
    // While the flag is down, each termination check returns normally, however often it is called.
    for (int pass = 0; pass < 3; ++pass) co_await probe->_check_termination();
  });
  EXPECT_FALSE(flag_down);
  // There are two start messages, one per initialize call, because the call given a null queue
  // logs as well.
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::INFO, "vorn_rizurodez.realtime_session.input_streamer.input_streamer"),
            (std::vector<std::string>{"Starting 'ProbeInputStreamer'. ", "Starting 'ProbeInputStreamer'. "}));
  state->set_terminated();
  // A check does not consume the raised flag: both passes end in cancellation.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(is_cancellation(outcome_of([&]() -> asio::awaitable<void> { co_await probe->_check_termination(); })));
  }
  auto base_stream = outcome_of([&]() -> asio::awaitable<void> { co_await probe->stream_input(); });
  EXPECT_EQ(vorn_core::message_of(base_stream), "This functionality is not implemented. Override it in a subclass.");

  // Closing twice, and a closed streamer's termination check ends its loop.
  EXPECT_FALSE(outcome_of([&]() -> asio::awaitable<void> {
    co_await probe->close();
    co_await probe->close();
  }));
  EXPECT_FALSE(probe->is_initialized());
  EXPECT_TRUE(is_cancellation(outcome_of([&]() -> asio::awaitable<void> { co_await probe->_check_termination(); })));
}

TEST(EventInputStreamer, PushQueuesTheEventsUnchangedOnlyWhileInitialized) {
  vorn_test::LogCapture logs;
  auto pushed = std::make_shared<EventInputStreamer>();
  // Pushing before initialize throws instead of dropping the event.
  EXPECT_THROW(pushed->push(RealtimeEvent::input_text("early")), exceptions::RizurodezAttributeError);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  // One event of each kind, with a termination activity among them, so the drain below shows push
  // forwards every kind as given, and the final flag check shows the streamer does not act on the
  // termination activity itself.
  const std::vector<RealtimeEvent> sent{RealtimeEvent::input_text("hi", {{"k", 1}}),
                                        RealtimeEvent::input_audio(std::string("\x01\x00", 2)),
                                        RealtimeEvent::input_image("jpeg"),
                                        RealtimeEvent::activity(RealtimeActivityType::TERMINATION)};
  EXPECT_FALSE(outcome_of([&]() -> asio::awaitable<void> {
    co_await pushed->stream_input();  // returns at once, initialized or not
    co_await pushed->initialize(state, queue);
    for (const auto& event : sent) pushed->push(event);
    // Called again after the pushes, it still returns at once, because the events are already on
    // the queue without it.
    co_await pushed->stream_input();
    co_await pushed->close();
  }));
  // All four come out in push order and equal to what was sent; close leaves them on the queue.
  EXPECT_EQ(drain(*queue), sent);
  // After close the streamer is uninitialized again, so push fails just as it did before
  // initialize.
  EXPECT_THROW(pushed->push(RealtimeEvent::input_text("late")), exceptions::RizurodezAttributeError);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Starting 'EventInputStreamer'. Awaiting pushed input events."));
  EXPECT_FALSE(state->get_terminated());
}

// Runs a keyboard streamer over what `typed` holds (then the end of input) and gives the
// queued events, the outcome and whether the flag was raised.
struct KeyboardRun {
  std::vector<RealtimeEvent> events;
  // The exception stream_input ended with, or null if it returned.
  std::exception_ptr outcome;
  // Whether the state's termination flag was raised when the run finished.
  bool terminated = false;
};

// All input sits in the pipe and its writer is closed before the streamer starts, so reading stops
// at the end of the text instead of waiting for more; the whole run must succeed even when the
// stream itself fails.
KeyboardRun type_into_keyboard(std::string_view typed, std::string quit_cmd = DEFAULT_QUIT_CMD) {
  Pipe terminal;
  terminal.write(typed);
  terminal.close_writer();
  auto keyboard = std::make_shared<KeyboardInputStreamer>(std::move(quit_cmd), terminal.read_end);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  KeyboardRun run;
  auto whole = outcome_of([&]() -> asio::awaitable<void> {
    co_await keyboard->initialize(state, queue);
    // The exception is caught here instead of by outcome_of, so that close below still runs after
    // a failed or cancelled stream.
    try {
      co_await keyboard->stream_input();
    } catch (...) {
      run.outcome = std::current_exception();
    }
    co_await keyboard->close();  // on the loop the line reader belongs to
  });
  EXPECT_FALSE(whole);
  run.events = drain(*queue);
  run.terminated = state->get_terminated();
  return run;
}

// In the first case, "hello" and "Upper Case " (trailing space kept) become text, while the empty
// and space-only lines give nothing. "/quit" queues the termination activity and stops the loop,
// so "never read" is never taken.
TEST(KeyboardInputStreamer, TypedLinesBecomeInputTextAndTheQuitCommandEndsTheConversation) {
  const auto stop = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
  struct Case {
    std::string typed;
    std::string quit_cmd;
    std::vector<RealtimeEvent> expected;
  } cases[] = {
      {"hello\n   \n\nUpper Case \n/quit\nnever read\n", "/quit",
       {RealtimeEvent::input_text("hello"), RealtimeEvent::input_text("Upper Case "), stop}},
      {"/QUIT\n", "/quit", {stop}},
      {"/Quit\r\n", "/quit", {stop}},
      {" /quit\n/quit \n/quit\n", "/quit",
       {RealtimeEvent::input_text(" /quit"), RealtimeEvent::input_text("/quit "), stop}},
      // A command given with capitals matches too.
      {"/bye\n", "/Bye", {stop}},
  };
  // The cases show that the quit command matches regardless of case and of a trailing "\r", but
  // not with a leading or trailing space, and that those near misses are queued unchanged as text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto run = type_into_keyboard(c.typed, c.quit_cmd);
    // Every case ends with a cancellation and a raised flag.
    EXPECT_TRUE(is_cancellation(run.outcome)) << vorn_core::message_of(run.outcome);
    EXPECT_EQ(run.events, c.expected);
    EXPECT_TRUE(run.terminated);
  }
}

// End of input counts as a failure, not a quit: both runs end in the read error with a cause
// attached, yet the flag is still raised.
TEST(KeyboardInputStreamer, EndOfInputFailsAndRaisesTheFlagAfterTheLastLine) {
  for (std::string_view typed : {std::string_view("last line without end"), std::string_view("")}) {
    SCOPED_TRACE(typed);
    auto run = type_into_keyboard(typed);
    try {
      std::rethrow_exception(run.outcome);
    } catch (const exceptions::RizurodezRuntimeError& error) {
      EXPECT_EQ(error.message(), "Failed to read keyboard input. Check that the terminal is available, then retry.");
      EXPECT_TRUE(error.cause());
    } catch (...) {
      ADD_FAILURE() << vorn_core::message_of(std::current_exception());
    }
    EXPECT_TRUE(run.terminated);
    std::vector<RealtimeEvent> expected;
    // Traced: "last line without end" is queued as one text event before the failure, and empty
    // input queues nothing.
    if (!typed.empty()) expected.push_back(RealtimeEvent::input_text(std::string(typed)));
    EXPECT_EQ(run.events, expected);
  }
}

// The quit hint is logged before the initialization check fails, so even a run that never reads
// shows it; a default-constructed streamer names '/quit'.
TEST(KeyboardInputStreamer, UninitializedStreamLogsTheHintThenFails) {
  vorn_test::LogCapture logs;
  KeyboardInputStreamer keyboard;
  auto outcome = outcome_of([&]() -> asio::awaitable<void> { co_await keyboard.stream_input(); });
  EXPECT_EQ(vorn_core::class_name_of(outcome), "RizurodezAttributeError");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Type '/quit' to end the conversation."));
}

TEST(KeyboardInputStreamer, TerminationAbandonsAPendingReadAndACancelledStreamLeavesNoReadBehind) {
  using namespace asio::experimental::awaitable_operators;
  Pipe terminal;
  // The streamer reads the pipe's read end, and the test keeps the write end so it can type into
  // it during the run.
  auto keyboard = std::make_shared<KeyboardInputStreamer>(DEFAULT_QUIT_CMD, terminal.read_end);
  auto queue = std::make_shared<RealtimeEventQueue>();

  // Cancelled from outside while a read is pending: the flag stays down, and a line typed
  // afterwards reaches the next round rather than an abandoned read. Then the flag, raised
  // while the next read is pending, ends that round. (One loop for both rounds: the line
  // reader lives on the loop that made it.)
  auto first_state = std::make_shared<RealtimeState>();
  auto second_state = std::make_shared<RealtimeState>();
  std::exception_ptr ended_round;
  // Raises the given state's flag after 50 ms, while the second round's read is still pending.
  auto stop_soon = [](std::shared_ptr<RealtimeState> state) -> asio::awaitable<void> {
    co_await vorn_test::sleep_ms(50);
    state->set_terminated();
  };
  auto both = outcome_of([&]() -> asio::awaitable<void> {
    co_await keyboard->initialize(first_state, queue);
    // The 30 ms sleep finishes first, so stream_input is cancelled from outside while its read is
    // pending.
    co_await (keyboard->stream_input() || vorn_test::sleep_ms(30));
    // The line is typed only after the cancellation, and 20 ms later the queue must still be
    // empty, which shows no leftover read took it.
    terminal.write("after\n");
    co_await vorn_test::sleep_ms(20);
    EXPECT_TRUE(drain(*queue).empty());
    // The same streamer and queue start a second round with a fresh state, on the same loop.
    co_await keyboard->initialize(second_state, queue);
    auto stopper = stop_soon(second_state);
    try {
      // Both sides must finish: the stream reads "after", then the stopper raises the flag at 50
      // ms, which ends the stream with a cancellation kept for the check below.
      co_await (keyboard->stream_input() && std::move(stopper));
    } catch (...) {
      ended_round = std::current_exception();
    }
    co_await keyboard->close();
  });
  EXPECT_FALSE(both) << vorn_core::message_of(both);
  EXPECT_EQ(::fcntl(terminal.read_end, F_GETFL) & O_NONBLOCK, 0);  // the shared descriptor is blocking again
  EXPECT_FALSE(first_state->get_terminated());
  EXPECT_TRUE(is_cancellation(ended_round));
  // "after" arrives exactly once, in the second round.
  EXPECT_EQ(drain(*queue), (std::vector<RealtimeEvent>{RealtimeEvent::input_text("after")}));
  EXPECT_FALSE(keyboard->is_initialized());
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
