/*
 * Plays output audio through a PortAudio stream on the default output device; `initialize` opens
 * it after the platform check and the base initialization. The stream lives in a shared `Output`
 * guarded by its own mutex. `handle` and `close` each copy that shared pointer into their blocking
 * work, so a write and a release take the lock in turn. A write that runs after a release finds
 * the stream null and fails. Each audio event is checked for whole frames, written on the blocking
 * pool and followed by a timer pause.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include <portaudio.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::OutputAudioConfig;

struct WindowsSpeakerOutputStreamer::Output {
  std::mutex mutex;
  PaStream* stream = nullptr;

  // Stops (when running) and closes the stream; the library's errors are dropped.
  void release() {
    std::lock_guard lock(mutex);
    if (stream == nullptr) return;
    if (Pa_IsStreamActive(stream) == 1) Pa_StopStream(stream);
    Pa_CloseStream(stream);
    // After a successful open, this call balances the `Pa_Initialize` made in `initialize`.
    Pa_Terminate();
    // Clearing the pointer makes a second release do nothing and makes any later write throw
    // PortAudioWriteError.
    stream = nullptr;
  }
};

namespace {

// A private type, so the catch in `handle` picks out failures of the write lambda alone; other
// exceptions, such as a cancelled timer wait, pass through unchanged.
class PortAudioWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Example: 10 bytes with 2 channels give frame_bytes 4, and 10 % 4 = 2, so this throws; 8 bytes
// give 2 frames.
std::size_t pcm16_frame_count(std::string_view bytes, int channels) {
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels);
  if (bytes.size() % frame_bytes != 0) {
    throw std::invalid_argument("the audio is not a whole number of 16-bit frames of " + std::to_string(channels) +
                                " channel(s)");
  }
  return bytes.size() / frame_bytes;
}

WindowsSpeakerOutputStreamer::WindowsSpeakerOutputStreamer()
    : WindowsSpeakerOutputStreamer("WindowsSpeakerOutputStreamer", utils::current_platform()) {}

WindowsSpeakerOutputStreamer::WindowsSpeakerOutputStreamer(std::string class_name, std::string_view platform)
    : BaseOutputStreamer(std::move(class_name), "Audio will be played through your speakers."), platform_(platform) {}

WindowsSpeakerOutputStreamer::~WindowsSpeakerOutputStreamer() {
  if (stream_) stream_->release();
}

asio::awaitable<void> WindowsSpeakerOutputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state) {
  utils::validate_os(std::vector<std::string>{"win"}, class_name(), platform_);
  co_await BaseOutputStreamer::initialize(std::move(shared_state));
  // A repeated `initialize` first releases the stream left from the earlier one, so no device
  // stays open behind the new one.
  if (auto earlier = std::exchange(stream_, nullptr)) earlier->release();
  PaError status = Pa_Initialize();
  if (status != paNoError) throw exceptions::RizurodezOSError(std::string("Failed to open the speaker: ") + Pa_GetErrorText(status));
  auto output = std::make_shared<Output>();
  status = Pa_OpenDefaultStream(&output->stream, 0, OutputAudioConfig::CHANNELS, paInt16, OutputAudioConfig::SAMPLE_RATE,
                                paFramesPerBufferUnspecified, nullptr, nullptr);
  // The open failed after `Pa_Initialize` succeeded, so the library is terminated here before
  // throwing.
  if (status != paNoError) {
    Pa_Terminate();
    throw exceptions::RizurodezOSError(std::string("Failed to open the speaker: ") + Pa_GetErrorText(status));
  }
  // The stream is stored before it is started, so if the start fails, `close` or the destructor
  // still stops and closes it.
  stream_ = output;
  status = Pa_StartStream(output->stream);
  if (status != paNoError) throw exceptions::RizurodezOSError(std::string("Failed to start the speaker: ") + Pa_GetErrorText(status));
}

asio::awaitable<void> WindowsSpeakerOutputStreamer::handle(const RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  const std::string& bytes = event.data.value();
  const std::size_t frames = pcm16_frame_count(bytes, OutputAudioConfig::CHANNELS);
  // This local copy keeps the `Output` alive for the lambda even if a later `initialize` swaps
  // `stream_` while the write runs.
  auto output = stream_;
  if (output == nullptr) {
    throw exceptions::RizurodezRuntimeError("The speaker is not open. Initialize the streamer again, then retry.");
  }
  // The blocking write runs off the event loop and returns once PortAudio has taken all frames. An
  // output underflow is not treated as a failure.
  auto write = vorn_core::asyncify([output, samples = bytes.data(), frames] {
    std::lock_guard lock(output->mutex);
    if (output->stream == nullptr) throw PortAudioWriteError("the speaker was closed");
    PaError status = Pa_WriteStream(output->stream, samples, static_cast<unsigned long>(frames));
    if (status != paNoError && status != paOutputUnderflowed) throw PortAudioWriteError(Pa_GetErrorText(status));
  });
  // Only PortAudioWriteError is caught. It becomes a RizurodezOSError whose message carries the
  // original text and whose cause is the original exception.
  std::exception_ptr failure;
  try {
    co_await write();
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(OutputAudioConfig::DELAY)));
    co_await pause.async_wait(asio::use_awaitable);
  } catch (const PortAudioWriteError&) {
    failure = std::current_exception();
  }
  if (failure) {
    throw vorn_core::with_cause(
        exceptions::RizurodezOSError("Failed to play audio through the speaker: " + vorn_core::message_of(failure) +
                                         ". Check the audio output, then retry.",
                                     nullptr, failure),
        failure);
  }
}

asio::awaitable<void> WindowsSpeakerOutputStreamer::close() {
  // The release runs on the blocking pool because it waits on the mutex that a running write
  // holds.
  if (auto output = stream_) {
    auto release = vorn_core::asyncify([output] { output->release(); });  // after a write still running
    co_await release();
  }
  co_await BaseOutputStreamer::close();
}

}  // namespace vorn_rizurodez::realtime_session
