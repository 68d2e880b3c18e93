// The Linux microphone and speaker streamers against stand-in `arecord` and `aplay`
// programs that the tests put first on PATH: they write down their arguments and play
// back or record a known sound.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "support/recording_log_sink.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/child_process.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using streamer_tests::drain;
using streamer_tests::is_cancellation;
using streamer_tests::outcome_of;
using streamer_tests::read_file;

// A folder with stand-in programs, first on PATH while it lives. Each program writes its
// arguments, one a line, to <name>.args and then runs the shell code given.
class StandInPrograms {
 public:
  // PATH gets the bin folder put before its old value, so scripts there named arecord or aplay
  // shadow installed ones. VORN_STAND_IN_DIR tells each script where to write its .args file. Both
  // ScopedEnv members put the variables back when the object goes away.
  StandInPrograms() : path_("PATH", (dir.path / "bin").string() + ":" + std::getenv("PATH")),
                      folder_("VORN_STAND_IN_DIR", dir.path.string()) {
    fs::create_directories(dir.path / "bin");
  }
  void add(const std::string& name, const std::string& body) const {
    auto program = dir.path / "bin" / name;
    // The script's first line writes each argument on a line of its own to <name>.args, and the
    // given body follows it; a body that uses exec replaces the shell with the named command.
    streamer_tests::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VORN_STAND_IN_DIR/" + name +
                                            ".args\"\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
  }
  std::vector<std::string> arguments(const std::string& name) const {
    std::vector<std::string> lines;
    std::string text = read_file(dir.path / (name + ".args"));
    // Splits the text at each newline. For example, "-f\nS16_LE\n" gives {"-f", "S16_LE"}, and
    // start ends equal to the size after the last newline.
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // dir must stay declared before path_ and folder_, because their initializers read dir.path and
  // members are built in declaration order.
  streamer_tests::TempDir dir;

 private:
  vorn_test::ScopedEnv path_;
  vorn_test::ScopedEnv folder_;
};

std::string known_sound(std::size_t bytes) {
  std::string sound;
  // Byte at = (at * 7 + at / 256) & 0xff, so each 256-byte block is the previous one shifted by
  // one. For example, at = 300 gives 2100 + 1 = 2101, and 2101 & 0xff = 53.
  for (std::size_t at = 0; at < bytes; ++at) sound.push_back(static_cast<char>((at * 7 + at / 256) & 0xff));
  return sound;
}

// The error number of a std::system_error, or -1.
int errno_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    // This is the std::error_code value, for example ENOENT when a program cannot be found on
    // PATH.
    return failure.code().value();
  } catch (...) {
    return -1;
  }
}

// Waits (on the loop) until `done` holds, at most 5 s.
template <class Condition>
asio::awaitable<void> until(Condition done) {
  // 5000 turns of 1 ms cap the wait at about 5 s. At the cap it returns without error, so callers
  // check their condition themselves afterwards.
  for (int turn = 0; turn < 5000 && !done(); ++turn) co_await vorn_test::sleep_ms(1);
}

TEST(LinuxMicInputStreamer, QueuesTheRecordersOutputInChunksUntilClosed) {
  StandInPrograms programs;
  // 7401 = 2 × 3200 + 1001, so the sound cannot arrive only as chunks of the 3200-byte maximum
  // checked below.
  const std::string sound = known_sound(7401);
  streamer_tests::write_file(programs.dir.path / "mic.raw", sound);
  // The script emits the sound and then sleeps, so the recorder never ends on its own and only
  // close can stop it.
  programs.add("arecord", "cat \"$VORN_STAND_IN_DIR/mic.raw\"\nexec sleep 30");
  auto microphone = std::make_shared<LinuxMicInputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  std::string heard;
  std::exception_ptr streamed;
  // Catching inside listen keeps the stream's cancellation from failing the && group, so
  // close_when_heard still runs to its end.
  auto listen = [](std::shared_ptr<LinuxMicInputStreamer> mic, std::exception_ptr& outcome) -> asio::awaitable<void> {
    try {
      co_await mic->stream_input();
    } catch (...) {
      outcome = std::current_exception();
    }
  };
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await microphone->initialize(state, queue);
    auto listening = listen(microphone, streamed);
    auto close_when_heard = [&]() -> asio::awaitable<void> {
      auto heard_everything = [&] {
        // Each turn drains whatever is queued so far, and the check turns true once the byte count
        // reaches the sound's length.
        while (auto event = queue->try_pop()) {
          EXPECT_EQ(event->type, RealtimeEventType::INPUT);
          EXPECT_EQ(event->data_type, RealtimeDataType::AUDIO);
          EXPECT_TRUE(event->data.is_bytes());
          EXPECT_LE(event->data.value().size(), 3200u);
          EXPECT_EQ(event->metadata, (Json{{"mime_type", "audio/pcm"}}));
          heard += event->data.value();
        }
        return heard.size() >= sound.size();
      };
      co_await until(heard_everything);
      // close is what ends stream_input here, and the stream's outcome is expected to be a
      // cancellation.
      co_await microphone->close();
    };
    auto closing = close_when_heard();
    co_await (std::move(listening) && std::move(closing));
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_EQ(heard, sound);
  EXPECT_TRUE(is_cancellation(streamed)) << vorn_core::message_of(streamed);
  // The recorder is asked for 16-bit little-endian mono at 16000 Hz in raw form, written to
  // standard output ("-").
  EXPECT_EQ(programs.arguments("arecord"),
            (std::vector<std::string>{"-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-"}));
  ASSERT_TRUE(microphone->record_process);
  // After close, the recorder process has ended and has a known exit status.
  EXPECT_TRUE(microphone->record_process->exit_status());
  // close returns the streamer to the uninitialized state.
  EXPECT_FALSE(microphone->is_initialized());
}

TEST(LinuxMicInputStreamer, EndsOnTerminationTheRecordersEndOrItsAbsence) {
  // There are three ways a stream can end without producing audio: termination set before
  // streaming, a recorder that exits with status 3, and no recorder on PATH at all.
  struct Case {
    std::string name;
    std::string program;  // empty: no arecord on PATH
    bool terminated;
    std::string expected_class;
  } cases[] = {
      {"terminated before the first chunk", "exec /bin/cat /dev/zero", true, ""},
      {"the recorder gives up", "exit 3", false, "RizurodezOSError"},
      {"no recorder", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInPrograms programs;
    // PATH holds only the test's bin folder, so without an added script arecord cannot be found.
    vorn_test::ScopedEnv only_stand_ins("PATH", (programs.dir.path / "bin").string());
    if (!c.program.empty()) programs.add("arecord", c.program);
    auto microphone = std::make_shared<LinuxMicInputStreamer>();
    auto state = std::make_shared<RealtimeState>();
    // Termination is set before stream_input starts, so the stream must end by cancellation even
    // though /dev/zero would give bytes without end.
    if (c.terminated) state->set_terminated();
    auto queue = std::make_shared<RealtimeEventQueue>();
    std::exception_ptr streamed;
    auto outcome = outcome_of([&]() -> asio::awaitable<void> {
      co_await microphone->initialize(state, queue);
      try {
        co_await microphone->stream_input();
      } catch (...) {
        streamed = std::current_exception();
      }
      // close still runs after each failure, including when no recorder process was ever made.
      co_await microphone->close();
    });
    EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
    ASSERT_TRUE(streamed);
    if (c.terminated) {
      EXPECT_TRUE(is_cancellation(streamed));
    } else if (c.expected_class == "RizurodezOSError") {
      EXPECT_EQ(vorn_core::message_of(streamed),
                "The audio recorder 'arecord' stopped with exit status 3. Check that a capture device is available "
                "and not in use, then retry.");
    } else {
      // A missing program surfaces as a system_error with ENOENT, and no record_process is kept.
      EXPECT_EQ(errno_of(streamed), ENOENT);
      EXPECT_FALSE(microphone->record_process);
    }
    // No case queues any event: termination comes before the first chunk, and the failing cases
    // produce no output.
    EXPECT_TRUE(drain(*queue).empty());
  }
}

TEST(LinuxMicInputStreamer, CloseKillsARecorderThatIgnoresTheRequestToEnd) {
  StandInPrograms programs;
  // The recorder's first bytes say that it ignores SIGTERM by now: on a loaded machine the
  // shell may not have reached the trap for a while after it started.
  programs.add("arecord", "trap '' TERM\nprintf ready\nexec sleep 30");
  auto microphone = std::make_shared<LinuxMicInputStreamer>();
  // A short process_exit_timeout keeps close from waiting long on a recorder that ignores SIGTERM,
  // as the 5 s bound below checks.
  microphone->process_exit_timeout = 0.2;
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  std::optional<RealtimeEvent> first;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await microphone->initialize(state, queue);
    auto first_chunk = [&]() -> asio::awaitable<void> { first = co_await queue->pop(); };
    // The || ends as soon as the first chunk is popped, which cancels stream_input; the recorder
    // still runs, so close has to end it.
    co_await (microphone->stream_input() || first_chunk());
    co_await microphone->close();
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.value(), "ready");
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(microphone->record_process);
  // 128 + SIGKILL (137 on Linux) shows that close fell back to killing the recorder.
  EXPECT_EQ(microphone->record_process->exit_status(), 128 + SIGKILL);
  // Uninitialized and off Linux.
  auto uninitialized = outcome_of([&]() -> asio::awaitable<void> { co_await microphone->stream_input(); });
  // After close, the streamer is uninitialized, so stream_input fails with
  // RizurodezAttributeError.
  EXPECT_EQ(vorn_core::class_name_of(uninitialized), "RizurodezAttributeError");
}

// Passes a chosen platform name to the base constructor, so the platform check can be exercised on
// Linux.
class SpeakerOn : public LinuxSpeakerOutputStreamer {
 public:
  explicit SpeakerOn(std::string_view platform) : LinuxSpeakerOutputStreamer("SpeakerOn", platform) {}
};

TEST(LinuxSpeakerOutputStreamer, PlaysAudioEventsUnchangedAndNothingElse) {
  vorn_test::LogCapture logs;
  StandInPrograms programs;
  // The player script copies its whole standard input to played.raw, so the file holds exactly
  // what the speaker wrote.
  programs.add("aplay", "exec cat > \"$VORN_STAND_IN_DIR/played.raw\"");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  const std::string first = known_sound(100000);  // more than a pipe holds at once
  const std::string second = known_sound(333);
  // Only audio events are played, INPUT as well as OUTPUT. Text, the activity and the image are
  // skipped, and the empty chunk adds nothing, so played.raw must equal first + second.
  const std::vector<RealtimeEvent> events{
      RealtimeEvent::output_text("not played"), RealtimeEvent::output_audio(first),
      RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION), RealtimeEvent::output_image("img"),
      RealtimeEvent::output_audio(""), RealtimeEvent::input_audio(second)};
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    co_await speaker->initialize(state);
    for (const auto& event : events) co_await speaker->handle(event);
    co_await speaker->close();
    co_await speaker->close();  // again: the player is gone already
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_EQ(read_file(programs.dir.path / "played.raw"), first + second);
  EXPECT_EQ(programs.arguments("aplay"),
            (std::vector<std::string>{"-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"}));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO,
                            "Starting 'LinuxSpeakerOutputStreamer'. Audio will be played through your speakers."));
  // After close, handle is refused with RizurodezAttributeError.
  auto closed = outcome_of([&]() -> asio::awaitable<void> { co_await speaker->handle(events[1]); });
  EXPECT_EQ(vorn_core::class_name_of(closed), "RizurodezAttributeError");
}

TEST(LinuxSpeakerOutputStreamer, APlayerThatWentAwayIsAnOSErrorNotTheEndOfTheConversation) {
  StandInPrograms programs;
  // The player exits at once without reading, so any write to it fails.
  programs.add("aplay", "exit 0");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  std::exception_ptr played;
  const auto chunk = RealtimeEvent::output_audio(known_sound(4800));
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    co_await speaker->initialize(state);
    // Waiting for the player to end first means the write below fails for certain, rather than
    // racing the script's exit.
    co_await speaker->play_process->wait(30.0);  // the player has ended
    try {
      co_await speaker->handle(chunk);
    } catch (...) {
      played = std::current_exception();
    }
    co_await speaker->close();
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  ASSERT_TRUE(played) << "the write to the ended player succeeded";
  try {
    std::rethrow_exception(played);
  } catch (const exceptions::RizurodezOSError& error) {
    // The OS error keeps the write failure as its cause, and that cause is not a cancellation, so
    // it cannot be taken for the end of the conversation.
    EXPECT_TRUE(error.cause());
    EXPECT_FALSE(is_cancellation(error.cause()));
  } catch (...) {
    ADD_FAILURE() << "expected RizurodezOSError, got " << vorn_core::message_of(std::current_exception());
  }
}

TEST(LinuxSpeakerOutputStreamer, PlatformAndMissingPlayer) {
  vorn_test::LogCapture logs;
  auto state = std::make_shared<RealtimeState>();
  // win32 is refused in initialize, before anything is logged or the streamer is marked
  // initialized.
  auto elsewhere = std::make_shared<SpeakerOn>("win32");
  auto refused = outcome_of([&]() -> asio::awaitable<void> { co_await elsewhere->initialize(state); });
  EXPECT_EQ(vorn_core::message_of(refused),
            "The 'SpeakerOn' is only supported on the following systems: linux. Run it on a supported system.");
  EXPECT_FALSE(elsewhere->is_initialized());
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::INFO).empty());

  StandInPrograms programs;
  // With only the empty bin folder on PATH, aplay cannot be found, so initialize fails with ENOENT
  // and leaves state unset.
  vorn_test::ScopedEnv only_stand_ins("PATH", (programs.dir.path / "bin").string());
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  const auto chunk = RealtimeEvent::output_audio("ab");
  std::exception_ptr started;
  std::exception_ptr played;
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    try {
      co_await speaker->initialize(state);
    } catch (...) {
      started = std::current_exception();
    }
    try {
      co_await speaker->handle(chunk);
    } catch (...) {
      played = std::current_exception();
    }
    co_await speaker->close();
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_EQ(errno_of(started), ENOENT);
  EXPECT_TRUE(speaker->state == nullptr);
  // handle after a failed initialize raises RizurodezRuntimeError, unlike the
  // RizurodezAttributeError seen after close.
  EXPECT_EQ(vorn_core::class_name_of(played), "RizurodezRuntimeError");
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
