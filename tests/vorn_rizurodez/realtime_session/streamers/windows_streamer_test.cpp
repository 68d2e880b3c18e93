// The Windows microphone and speaker streamers off Windows: their platform refusal, and
// the conversion and hand-over code that runs on any machine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "streamer_test_support.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using streamer_tests::drain;
using streamer_tests::outcome_of;
using streamer_tests::pcm16;

// Off Windows, the microphone refuses in its constructor. The speaker constructs but refuses in
// initialize, before logging anything, and it stays uninitialized and can be closed twice.
TEST(WindowsStreamers, RefuseToStartOffWindowsBeforeTouchingAnything) {
  vorn_test::LogCapture logs;
  try {
    WindowsMicInputStreamer microphone;
    ADD_FAILURE() << "constructed off Windows";
  } catch (const exceptions::RizurodezOSError& error) {
    EXPECT_EQ(error.message(),
              "The 'WindowsMicInputStreamer' is only supported on the following systems: win. Run it on a supported system.");
  }
  auto speaker = std::make_shared<WindowsSpeakerOutputStreamer>();  // constructing is fine
  auto state = std::make_shared<RealtimeState>();
  auto refused = outcome_of([&]() -> asio::awaitable<void> { co_await speaker->initialize(state); });
  EXPECT_EQ(vorn_core::message_of(refused),
            "The 'WindowsSpeakerOutputStreamer' is only supported on the following systems: win. Run it on a supported "
            "system.");
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::INFO).empty());
  auto closed = outcome_of([&]() -> asio::awaitable<void> {
    co_await speaker->close();
    co_await speaker->close();
  });
  EXPECT_FALSE(closed);
  // The refused speaker was never initialized, so handle fails with the attribute error.
  auto unbound = outcome_of([&]() -> asio::awaitable<void> { co_await speaker->handle(RealtimeEvent::output_audio("ab")); });
  EXPECT_EQ(vorn_core::class_name_of(unbound), "RizurodezAttributeError");
}

// Each sample is scaled by 32767, truncated toward zero and clamped. So 0.5 gives 16383 and
// 0.99999 gives 32766, 1.5 clamps to 32767 and -1.5 to -32768, while -1.0 gives only -32767. NaN
// gives 0, and ±3e-5 scale to less than one and truncate to 0.
TEST(WindowsStreamers, FloatSamplesBecomeTruncatedSaturatedPcm16) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{1.0f, -1.0f, 0.5f, -0.5f, 0.0f, 0.99999f, 1.5f, -1.5f, nan, 3e-5f, -3e-5f};
  EXPECT_EQ(float_samples_to_pcm16(samples.data(), samples.size()),
            pcm16({32767, -32767, 16383, -16383, 0, 32766, 32767, -32768, 0, 0, 0}));
  EXPECT_EQ(float_samples_to_pcm16(samples.data(), 0), "");
}

TEST(WindowsStreamers, SpeakerBytesMustBeWholeFrames) {
  EXPECT_EQ(pcm16_frame_count("", 1), 0u);
  EXPECT_EQ(pcm16_frame_count("abcd", 1), 2u);
  EXPECT_EQ(pcm16_frame_count("abcd", 2), 1u);
  EXPECT_THROW(pcm16_frame_count("abc", 1), std::invalid_argument);
  EXPECT_THROW(pcm16_frame_count("abcdef", 2), std::invalid_argument);
}

// The microphone as the audio library's thread sees it, on a machine that passes the check.
class MicrophoneOnWindows : public WindowsMicInputStreamer {
 public:
  MicrophoneOnWindows() : WindowsMicInputStreamer("MicrophoneOnWindows", "win32") {}
  using WindowsMicInputStreamer::_bind_loop;
};

// The audio callback runs on another thread and hands each block to the bound loop, which puts the
// blocks on the queue in call order. Blocks that arrive with no loop bound or after close are
// dropped.
TEST(WindowsStreamers, CallbackBlocksReachTheQueueThroughTheLoopInOrder) {
  auto microphone = std::make_shared<MicrophoneOnWindows>();
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  const std::vector<float> first(160, 0.5f);
  const std::vector<float> second(7, -1.0f);
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    microphone->_audio_callback(first.data(), first.size(), 1);  // no loop bound: dropped
    co_await microphone->initialize(state, queue);
    // Binds the test coroutine's own executor, so the callback's puts run on this loop.
    microphone->_bind_loop(co_await asio::this_coro::executor);
    std::thread audio_thread([&] {
      microphone->_audio_callback(first.data(), first.size(), 1);
      microphone->_audio_callback(second.data(), second.size(), 1);
    });
    audio_thread.join();
    EXPECT_EQ(queue->size(), 0u);  // the puts run on the loop, later
    // Yielding to the loop lets the two posted puts run before close.
    co_await vorn_test::sleep_ms(5);
    co_await microphone->close();
    microphone->_audio_callback(first.data(), first.size(), 1);  // closed: dropped
    co_await vorn_test::sleep_ms(5);
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), 2u);
  // 160 samples of 0.5 become 160 values of 16383 with audio/pcm metadata, and the 7 samples of
  // -1.0 become -32767 each.
  EXPECT_EQ(events[0], RealtimeEvent::input_audio(pcm16(std::vector<std::int16_t>(160, 16383)), {{"mime_type", "audio/pcm"}}));
  EXPECT_EQ(events[1].data.value(), pcm16(std::vector<std::int16_t>(7, -32767)));
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
