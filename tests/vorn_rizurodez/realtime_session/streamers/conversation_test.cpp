// Whole conversations of an echoing session with the streamers themselves: typed lines and
// pushed events in; the console, the file recorder and the event streamer out.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "support/realtime_echo_session.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_event_handler.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/event_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/console_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/event_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/file_output_streamer.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using streamer_tests::is_cancellation;
using streamer_tests::outcome_of;
using streamer_tests::pcm16;
using streamer_tests::read_file;

// The keyboard streamer reads what the test writes into the pipe's write end. The pushed streamer
// takes events straight from `push`. All four output streamers share one conversation.
TEST(StreamerConversation, TypedAndPushedInputReachesTheConsoleTheFilesAndTheEmitter) {
  streamer_tests::TempDir dir;
  streamer_tests::Pipe terminal;
  auto keyboard = std::make_shared<KeyboardInputStreamer>(DEFAULT_QUIT_CMD, terminal.read_end);
  auto pushed = std::make_shared<EventInputStreamer>();
  std::ostringstream console_text;
  auto console = std::make_shared<ConsoleOutputStreamer>(console_text);
  auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{.base_dir = dir.path});
  auto [emitter, emitted] = vorn_test::recording_emitter();
  auto events = std::make_shared<EventOutputStreamer>(emitter);
  auto watcher = std::make_shared<vorn_test::RecordingOutputStreamer>();
  // Five 16-bit samples give 10 bytes of audio, which must come back unchanged in the WAV file.
  const std::string voice = pcm16({1, -2, 3, -4, 5});

  // The user speaks only once the conversation is up, and quits once the answers are out.
  auto user = [](streamer_tests::Pipe& typing, std::shared_ptr<EventInputStreamer> pusher,
                 std::shared_ptr<vorn_test::RecordingOutputStreamer> seen, std::string audio) -> asio::awaitable<void> {
    while (!pusher->is_initialized()) co_await vorn_test::sleep_ms(1);
    // Nothing is typed or pushed before the pushed streamer reports itself initialized, so neither
    // input can be lost to a streamer that is not yet running.
    typing.write("hello\n");
    pusher->push(RealtimeEvent::input_audio(audio));
    // The watcher is the last output streamer. Waiting for its text_complete activity and an
    // output audio event means both echoes went through every output before the quit line ends the
    // session.
    while (seen->count_activity("text_complete") < 1 ||
           seen->count(RealtimeEventType::OUTPUT, RealtimeDataType::AUDIO) < 1) {
      co_await vorn_test::sleep_ms(1);
    }
    typing.write("/Quit\n");
  };
  vorn_test::EchoSession session(std::nullopt);
  std::exception_ptr ended;
  // The whole conversation runs inside outcome_of. `outcome` holds only what escapes it, so the
  // session's own exception is caught separately in `ended`.
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The streamer lists are wrapped in optionals so they can be moved into the coroutine's
    // parameters, and from there into `start`.
    std::optional<InputStreamers> inputs = InputStreamers{keyboard, pushed};
    std::optional<OutputStreamers> outputs = OutputStreamers{console, recorder, events, watcher};
    auto speaking = user(terminal, pushed, watcher, voice);
    // Everything the coroutine needs is taken as parameters rather than captures. Parameters are
    // stored in the coroutine frame and stay valid across suspension.
    auto conversation = [](vorn_test::EchoSession& echo, std::optional<InputStreamers> in,
                           std::optional<OutputStreamers> out, std::exception_ptr& result) -> asio::awaitable<void> {
      // The session's exception is caught and stored here. If it escaped, the `&&` below would
      // rethrow it and the test could not tell a quit from a failure.
      try {
        co_await echo.start(std::move(in), std::move(out));
      } catch (...) {
        result = std::current_exception();
      }
    };
    auto talking = conversation(session, std::move(inputs), std::move(outputs), ended);
    // The awaitable_operators `&&` waits until both the session and the typing user have finished.
    co_await (std::move(talking) && std::move(speaking));
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_TRUE(is_cancellation(ended)) << vorn_core::message_of(ended);
  // Only the text turn reaches the console, once opened by its start line and once closed by the
  // activity. The echoed audio prints nothing.
  EXPECT_EQ(console_text.str(),
            "assistant_transcription_start: \nresponse: echo: hello\nactivity: {\"type\":\"text_complete\"}\n");
  // The echoed text comes first; a newline follows, then one more written for the text_complete
  // activity.
  EXPECT_EQ(read_file(dir.path / "output.txt"), "echo: hello\n\n");
  std::string wav = read_file(dir.path / "output.wav");
  // A 44-byte WAV header followed by exactly the 10 echoed bytes.
  ASSERT_EQ(wav.size(), 44 + voice.size());
  EXPECT_EQ(wav.substr(44), voice);
  // The pushed audio was queued before the typed line was read. The console, first in the
  // list, took the turn's start: the two share the conversation's console mode.
  std::vector<std::string> kinds;
  for (const auto& event : emitted->events()) kinds.push_back(event.type + "/" + event.value_type);
  // The emitter shows no assistant_transcription_start of its own, because the console had already
  // taken the turn's start in the shared mode.
  EXPECT_EQ(kinds, (std::vector<std::string>{"response/audio", "response/text", "activity/text"}));
  // Once the session ends, the keyboard, pushed, console and recorder streamers are all back to
  // uninitialized.
  for (const auto& streamer : std::vector<bool>{keyboard->is_initialized(), pushed->is_initialized(),
                                                console->is_initialized(), recorder->is_initialized()}) {
    EXPECT_FALSE(streamer);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
