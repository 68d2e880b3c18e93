/*
 * Streams microphone audio on Linux by running `arecord` as a child process and turning each read
 * from its output into an input audio event. stream_input starts the recorder, keeps it in
 * record_process for close, and reads into a CHUNK_SIZE buffer. close closes the pipe and stops
 * the process. When a read returns 0 bytes, the loop tells a close or termination apart from the
 * recorder quitting on its own.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/linux_mic_input_streamer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/child_process.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputAudioConfig;

// Built once on first use. The channel count and rate come from the input audio config, the same
// values CHUNK_SIZE is checked against below.
const std::vector<std::string>& RECORD_CMD() {
  static const std::vector<std::string> command{"arecord", "-f", "S16_LE", "-c", std::to_string(InputAudioConfig::CHANNELS),
                                                "-r", std::to_string(InputAudioConfig::SAMPLE_RATE), "-t", "raw", "-"};
  return command;
}

// Ties CHUNK_SIZE to the audio config at compile time: 16000 Hz * 1 channel * 0.1 s * 2 bytes =
// 3200.
static_assert(CHUNK_SIZE == static_cast<int>(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
                                             InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE));

LinuxMicInputStreamer::LinuxMicInputStreamer()
    : LinuxMicInputStreamer("LinuxMicInputStreamer", utils::current_platform()) {}

LinuxMicInputStreamer::LinuxMicInputStreamer(std::string class_name, std::string_view platform)
    : BaseInputStreamer(class_name, "Speak to your microphone to send a message.") {
  utils::validate_os(std::vector<std::string>{"linux"}, class_name, platform);
}

LinuxMicInputStreamer::~LinuxMicInputStreamer() = default;

asio::awaitable<void> LinuxMicInputStreamer::stream_input() {
  _validate_initialization();
  auto executor = co_await asio::this_coro::executor;
  auto recorder = ChildProcess::start(executor, RECORD_CMD(), ChildProcess::Piped::OUTPUT);
  record_process = recorder;
  std::string chunk(CHUNK_SIZE, '\0');
  for (;;) {
    // A read may return fewer bytes than the buffer holds; only the first count bytes are queued.
    std::size_t count = co_await recorder->read_some(asio::buffer(chunk));
    if (count == 0) {
      // The end of the recorder's output: closed by `close`, or the recorder gave up.
      if (state == nullptr || state->get_terminated() || recorder->exit_status()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      // Otherwise it waits up to process_exit_timeout for the recorder to exit, so the message can
      // name its status; without a status the message says the recorder stopped its output.
      auto status = co_await recorder->wait(process_exit_timeout);
      if (state == nullptr) throw boost::system::system_error(asio::error::operation_aborted);
      throw exceptions::RizurodezOSError(
          "The audio recorder 'arecord' stopped" +
          (status ? " with exit status " + std::to_string(*status) : std::string(" its output")) +
          ". Check that a capture device is available and not in use, then retry.");
    }
    // Termination is checked after the read, so a chunk read when termination has arrived is not
    // queued.
    co_await _check_termination();
    Json metadata{{"mime_type", "audio/pcm"}};
    auto event = RealtimeEvent::input_audio(chunk.substr(0, count), std::move(metadata));
    co_await checked_queue()->push(std::move(event));
  }
}

asio::awaitable<void> LinuxMicInputStreamer::close() {
  std::exception_ptr failure;
  // The copied shared pointer keeps the process alive through the awaited stop.
  if (auto recorder = record_process) {
    try {
      recorder->close_pipe();
      co_await recorder->stop(process_exit_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await BaseInputStreamer::close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::realtime_session
