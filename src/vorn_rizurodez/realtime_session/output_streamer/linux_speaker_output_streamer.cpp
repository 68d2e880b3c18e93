/*
 * Plays audio events through an `aplay` child process that reads from its input pipe. `initialize`
 * checks the platform, runs the base initialization, stops any player left from an earlier
 * initialize and starts a new one. `handle` writes each audio chunk to that player, then paces
 * itself with a short timer. `close` ends the player before releasing the base state; the player
 * pointer is the state these three calls share.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/child_process.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::OutputAudioConfig;

const std::vector<std::string>& PLAY_CMD() {
  // Channels and rate come from the output audio settings, so the player reads the same format the
  // model produces.
  static const std::vector<std::string> command{"aplay", "-f", "S16_LE", "-c", std::to_string(OutputAudioConfig::CHANNELS),
                                                "-r", std::to_string(OutputAudioConfig::SAMPLE_RATE), "-t", "raw", "-"};
  return command;
}

LinuxSpeakerOutputStreamer::LinuxSpeakerOutputStreamer()
    : LinuxSpeakerOutputStreamer("LinuxSpeakerOutputStreamer", utils::current_platform()) {}

LinuxSpeakerOutputStreamer::LinuxSpeakerOutputStreamer(std::string class_name, std::string_view platform)
    : BaseOutputStreamer(std::move(class_name), "Audio will be played through your speakers."), platform_(platform) {}

LinuxSpeakerOutputStreamer::~LinuxSpeakerOutputStreamer() = default;

asio::awaitable<void> LinuxSpeakerOutputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state) {
  // Checked first, so on a wrong platform neither the base state nor a player is set up.
  utils::validate_os(std::vector<std::string>{"linux"}, class_name(), platform_);
  co_await BaseOutputStreamer::initialize(std::move(shared_state));
  // A player of an earlier initialize without close must not keep running.
  if (auto earlier = std::exchange(play_process, nullptr)) {
    earlier->close_pipe();
    co_await earlier->stop(process_exit_timeout);
  }
  // Only standard input is piped; the process runs on this coroutine's executor.
  play_process = ChildProcess::start(co_await asio::this_coro::executor, PLAY_CMD(), ChildProcess::Piped::INPUT);
}

asio::awaitable<void> LinuxSpeakerOutputStreamer::handle(const RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  // A local copy keeps the player alive across the awaits even if `close` or a new initialize
  // replaces the member.
  auto player = play_process;
  if (player == nullptr) {
    throw exceptions::RizurodezRuntimeError(
        "The audio player is not running. Initialize the streamer again, then retry.");
  }
  std::exception_ptr failure;
  try {
    co_await player->write_all(event.data.value());
    // After each chunk the streamer waits DELAY seconds, converted from a double to steady-clock
    // ticks.
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(OutputAudioConfig::DELAY)));
    co_await pause.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error&) {
    failure = std::current_exception();
  }
  // Only operating-system errors are caught. A cancellation propagates unchanged; any other
  // becomes RizurodezOSError with the original as its cause.
  if (failure && !vorn_core::is_cancellation(failure)) {
    throw vorn_core::with_cause(
        exceptions::RizurodezOSError(
            "Failed to play audio through 'aplay': " + vorn_core::message_of(failure) +
                ". Check that the audio output is available, then retry.",
            nullptr, failure),
        failure);
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> LinuxSpeakerOutputStreamer::close() {
  std::exception_ptr failure;
  if (auto player = play_process) {
    try {
      // Closing the input pipe first lets the player end its input before `stop` waits for it.
      player->close_pipe();
      co_await player->stop(process_exit_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await BaseOutputStreamer::close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::realtime_session
