/*
 * Captures the default input device through PortAudio as 32-bit float samples and turns each
 * callback block into a 16-bit PCM input audio event. On the audio thread, the callback copies the
 * bound executor and the queue under loop_mutex_, converts the block and posts the push onto that
 * executor, so the push runs on the loop. stream_input initialises PortAudio, binds the loop,
 * opens and starts the stream, then polls every 100 ms until the stream stops or termination is
 * raised. close stops the stream and unbinds the loop before the base close.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/windows_mic_input_streamer.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <portaudio.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputAudioConfig;

namespace {

[[noreturn]] void throw_portaudio_error(PaError error) { throw std::runtime_error(Pa_GetErrorText(error)); }

// user_data is the streamer passed at open; returning paContinue keeps the stream running after
// every block.
int windows_mic_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* user_data) {
  static_cast<WindowsMicInputStreamer*>(user_data)->_audio_callback(static_cast<const float*>(input), frames,
                                                                    InputAudioConfig::CHANNELS);
  return paContinue;
}

}  // namespace

std::string float_samples_to_pcm16(const float* samples, std::size_t count) {
  std::string pcm(count * 2, '\0');
  for (std::size_t at = 0; at < count; ++at) {
    const float product = samples[at] * static_cast<float>(PCM_16_MAX);
    int value = 0;
    if (std::isnan(product)) {
      value = 0;
    } else if (product >= 32767.0f) {
      value = 32767;
    } else if (product <= -32768.0f) {
      value = -32768;
    } else {
      value = static_cast<int>(product);  // toward zero
    }
    // Going through int16_t to uint16_t keeps the two's-complement bits, so -1 becomes 0xFFFF; the
    // low byte is then written before the high byte.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    pcm[2 * at] = static_cast<char>(bits & 0xff);
    pcm[2 * at + 1] = static_cast<char>(bits >> 8);
  }
  return pcm;
}

WindowsMicInputStreamer::WindowsMicInputStreamer()
    : WindowsMicInputStreamer("WindowsMicInputStreamer", utils::current_platform()) {}

WindowsMicInputStreamer::WindowsMicInputStreamer(std::string class_name, std::string_view platform)
    : BaseInputStreamer(class_name, "Speak to your microphone to send a message.") {
  utils::validate_os(std::vector<std::string>{"win"}, class_name, platform);
}

// Releases a stream still open when the streamer is destroyed without close; Pa_Terminate balances
// the Pa_Initialize made in stream_input.
WindowsMicInputStreamer::~WindowsMicInputStreamer() {
  if (stream != nullptr) {
    Pa_CloseStream(static_cast<PaStream*>(stream));
    Pa_Terminate();
  }
}

void WindowsMicInputStreamer::_bind_loop(std::optional<asio::any_io_executor> loop) {
  std::lock_guard lock(loop_mutex_);
  _loop = std::move(loop);
}

// Copies the executor and queue under the lock, so close can unbind them while a callback runs.
// With either one missing, or no input buffer, the block is dropped. frames*channels is the sample
// count, so 160 frames of one channel make 320 bytes.
void WindowsMicInputStreamer::_audio_callback(const float* indata, std::size_t frames, int channels) {
  std::optional<asio::any_io_executor> loop;
  std::shared_ptr<RealtimeEventQueue> queue;
  {
    std::lock_guard lock(loop_mutex_);
    loop = _loop;
    queue = input_queue;
  }
  if (!loop || queue == nullptr || indata == nullptr) return;
  Json metadata{{"mime_type", "audio/pcm"}};
  auto event = RealtimeEvent::input_audio(float_samples_to_pcm16(indata, frames * static_cast<std::size_t>(channels)),
                                          std::move(metadata));
  // The queue pointer is copied into the handler, so the queue stays alive until the posted push
  // runs even if the streamer lets go of it.
  asio::post(*loop, [queue, event = std::move(event)]() mutable { queue->try_push(std::move(event)); });
}

asio::awaitable<void> WindowsMicInputStreamer::stream_input() {
  _validate_initialization();
  auto executor = co_await asio::this_coro::executor;
  // A successful Pa_Initialize here is balanced by Pa_Terminate on open failure, at the end below,
  // or in close or the destructor when they release the stream.
  PaError status = Pa_Initialize();
  if (status != paNoError) throw_portaudio_error(status);
  _bind_loop(executor);
  PaStream* opened = nullptr;
  status = Pa_OpenDefaultStream(&opened, InputAudioConfig::CHANNELS, 0, paFloat32, InputAudioConfig::SAMPLE_RATE,
                                paFramesPerBufferUnspecified, windows_mic_callback, this);
  if (status != paNoError) {
    Pa_Terminate();
    throw_portaudio_error(status);
  }
  stream = opened;
  std::exception_ptr failure;
  try {
    status = Pa_StartStream(opened);
    if (status != paNoError) throw_portaudio_error(status);
    // PortAudio gives nothing to await, so this polls. The loop exits when the stream stops on its
    // own; termination or cancellation leaves through the catch.
    while (Pa_IsStreamActive(opened) == 1) {
      co_await _check_termination();
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Leaving the stream's scope stops and closes it, however the loop ended.
  if (stream == opened) {
    Pa_StopStream(opened);
    Pa_CloseStream(opened);
    Pa_Terminate();
    stream = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> WindowsMicInputStreamer::close() {
  // Stops the stream only while it is active, then closes it and balances the initialisation.
  if (auto* open_stream = static_cast<PaStream*>(stream)) {
    if (Pa_IsStreamActive(open_stream) == 1) Pa_StopStream(open_stream);
    Pa_CloseStream(open_stream);
    Pa_Terminate();
    stream = nullptr;
  }
  _bind_loop(std::nullopt);
  co_await BaseInputStreamer::close();
}

}  // namespace vorn_rizurodez::realtime_session
