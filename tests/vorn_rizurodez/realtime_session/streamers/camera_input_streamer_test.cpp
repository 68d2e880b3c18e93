// The Linux camera streamer over a scripted frame source (the read-failure rule, JPEG
// encoding, termination, closing) and over FFmpeg's v4l2 input with a missing device.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/linux_camera_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using streamer_tests::drain;
using streamer_tests::is_cancellation;
using streamer_tests::outcome_of;

// In a script, EndOfSequence makes next_frame return no frame, and ReadFailure makes it throw.
struct EndOfSequence {};
struct ReadFailure {};
// A read that blocks until the gate is released, deaf to everything else, as a device that
// does not answer; it then gives no frame.
struct HeldRead {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool is_released = false;
    // is_entered and is_left are atomics because the test's coroutine polls them while the read is
    // blocked elsewhere.
    std::atomic<bool> is_entered{false};
    std::atomic<bool> is_left{false};
    // The flag is set under the mutex before notifying, so a waiter cannot test the predicate and
    // then miss the wake-up.
    void release() {
      {
        std::lock_guard lock(mutex);
        is_released = true;
      }
      opened.notify_all();
    }
  };
  std::shared_ptr<Gate> gate;
};
using CameraStep = std::variant<VideoFrame, EndOfSequence, ReadFailure, HeldRead>;

// What a scripted device did.
struct CameraLog {
  // These count opens, restarts and closes across every capture the opener builds, and are shared
  // so the test can read them once the streamer is done.
  std::atomic<int> opened{0};
  std::atomic<int> restarted{0};
  std::atomic<int> closed{0};
};

// Plays its steps, then gives the last frame for ever.
class ScriptedCapture final : public CameraCapture {
 public:
  ScriptedCapture(std::deque<CameraStep> steps, std::shared_ptr<CameraLog> log)
      : steps_(std::move(steps)), log_(std::move(log)) {}
  std::optional<VideoFrame> next_frame() override {
    // Once the steps are used up, the last frame repeats, or no frame comes if none was ever
    // given.
    if (steps_.empty()) return last_;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    if (std::holds_alternative<ReadFailure>(step)) throw std::runtime_error("device read failed");
    if (std::holds_alternative<EndOfSequence>(step)) return std::nullopt;
    if (const auto* held = std::get_if<HeldRead>(&step)) {
      held->gate->is_entered = true;
      std::unique_lock lock(held->gate->mutex);
      // The predicate guards against spurious wake-ups and against release coming before the wait.
      held->gate->opened.wait(lock, [&] { return held->gate->is_released; });
      held->gate->is_left = true;
      return std::nullopt;
    }
    last_ = std::get<VideoFrame>(step);
    return last_;
  }
  // restart only counts; the next frame still comes from the remaining steps.
  void restart() override { ++log_->restarted; }
  void close() override { ++log_->closed; }

 private:
  std::deque<CameraStep> steps_;
  std::shared_ptr<CameraLog> log_;
  std::optional<VideoFrame> last_;
};

class ScriptedCamera : public LinuxCameraInputStreamer {
 public:
  ScriptedCamera(std::deque<CameraStep> steps, std::string_view platform = "linux")
      : LinuxCameraInputStreamer("ScriptedCamera", platform, "/dev/scripted", 5), steps_(std::move(steps)) {}
  std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();

 protected:
  // Each call of the returned opener builds a fresh ScriptedCapture from a copy of the steps, so a
  // reopened device starts the script over, while log is shared so the counts add up.
  std::function<std::unique_ptr<CameraCapture>()> _device_opener() const override {
    return [steps = steps_, log = log]() -> std::unique_ptr<CameraCapture> {
      ++log->opened;
      return std::make_unique<ScriptedCapture>(steps, log);
    };
  }

 private:
  std::deque<CameraStep> steps_;
};

// A picture of `width` x `height`: red on the left half, blue on the right.
VideoFrame picture(int width, int height) {
  VideoFrame frame{width, height, {}};
  for (int y = 0; y < height; ++y) {
    // Each pixel is three bytes, so 64 x 48 gives 64 * 48 * 3 = 9216 bytes.
    for (int x = 0; x < width; ++x) frame.rgb += x < width / 2 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
  }
  return frame;
}

// Width and height from a JPEG's baseline frame header, or {0, 0}.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  // Scans for the 0xFF 0xC0 start-of-frame marker. After it come a two-byte length, a precision
  // byte, then height and width as big-endian 16-bit values, which are returned as {width,
  // height}. The at + 8 < size bound keeps every read in range.
  for (std::size_t at = 2; at + 8 < jpeg.size(); ++at) {
    if (static_cast<unsigned char>(jpeg[at]) == 0xff && static_cast<unsigned char>(jpeg[at + 1]) == 0xc0) {
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
      return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    }
  }
  return {0, 0};
}

bool is_jpeg(const std::string& bytes) {
  // A JPEG starts with the SOI marker 0xFF 0xD8 and ends with the EOI marker 0xFF 0xD9.
  return bytes.size() > 4 && bytes.substr(0, 2) == "\xff\xd8" && bytes.substr(bytes.size() - 2) == "\xff\xd9";
}

// Streams until `events` images were queued (then the conversation is terminated) or the
// stream ends; then closes.
struct CameraRun {
  std::vector<RealtimeEvent> events;
  std::exception_ptr outcome;
  double seconds = 0;
};

CameraRun film(LinuxCameraInputStreamer& camera, std::size_t events) {
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  CameraRun run;
  bool ended = false;
  auto stop_when = [](std::shared_ptr<RealtimeState> shared, std::shared_ptr<RealtimeEventQueue> watched,
                      std::size_t wanted, const bool& stream_ended) -> asio::awaitable<void> {
    while (watched->size() < wanted && !stream_ended) co_await vorn_test::sleep_ms(1);
    // Termination makes stream_input end by cancellation; it is also set when the stream ended
    // first, so the && group always completes.
    shared->set_terminated();
  };
  // Catching keeps the stream's exception in run.outcome instead of letting it cancel stopper
  // through &&. stream_ended then lets stopper leave its loop.
  auto stream = [](LinuxCameraInputStreamer& streamer, CameraRun& outcome, bool& stream_ended) -> asio::awaitable<void> {
    try {
      co_await streamer.stream_input();
    } catch (...) {
      outcome.outcome = std::current_exception();
    }
    stream_ended = true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto whole = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await camera.initialize(state, queue);
    auto stopper = stop_when(state, queue, events, ended);
    auto streaming = stream(camera, run, ended);
    co_await (std::move(streaming) && std::move(stopper));
    // The time is taken before close, so run.seconds covers streaming only.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    co_await camera.close();
  });
  EXPECT_FALSE(whole) << vorn_core::message_of(whole);
  // The queue is drained after close, so images queued past the wanted count are also in
  // run.events.
  run.events = drain(*queue);
  return run;
}

TEST(LinuxCameraInputStreamer, FramesBecomeJpegImagesUntilTheConversationEnds) {
  // The EndOfSequence is one empty read. After it the second picture repeats for ever, so the
  // images come out as 64x48 first, then 32x16.
  ScriptedCamera camera({picture(64, 48), EndOfSequence{}, picture(32, 16)});
  auto run = film(camera, 3);
  EXPECT_TRUE(is_cancellation(run.outcome)) << vorn_core::message_of(run.outcome);
  ASSERT_GE(run.events.size(), 3u);
  for (auto& event : run.events) {
    EXPECT_EQ(event.type, RealtimeEventType::INPUT);
    EXPECT_EQ(event.data_type, RealtimeDataType::IMAGE);
    EXPECT_TRUE(is_jpeg(event.data.value()));
    EXPECT_EQ(event.metadata, (Json{{"mime_type", "image/jpeg"}}));
    event.metadata["changed"] = true;  // each event has a map of its own
  }
  EXPECT_EQ(run.events[1].metadata, (Json{{"mime_type", "image/jpeg"}, {"changed", true}}));
  EXPECT_EQ(jpeg_size(run.events[0].data.value()), (std::pair<int, int>{64, 48}));
  EXPECT_EQ(jpeg_size(run.events[1].data.value()), (std::pair<int, int>{32, 16}));
  EXPECT_EQ(camera.log->opened, 1);
  // The single empty read restarted the device once, without reopening it.
  EXPECT_EQ(camera.log->restarted, 1);
  EXPECT_EQ(camera.log->closed, 1);
  EXPECT_FALSE(camera.is_initialized());
}

TEST(LinuxCameraInputStreamer, TwentyNineFailedReadsAreAbsorbedAndTheThirtiethEndsTheStream) {
  std::deque<CameraStep> steps;
  // 29 failures alternate between ReadFailure and EndOfSequence, and both count toward the limit.
  // The frame after them starts the count over.
  for (int failure = 0; failure < 29; ++failure) {
    steps.push_back(failure % 2 ? CameraStep(EndOfSequence{}) : CameraStep(ReadFailure{}));
  }
  steps.push_back(picture(8, 8));
  // Thirty failures in a row follow the good frame, and only the 30th ends the stream.
  for (int failure = 0; failure < 30; ++failure) steps.push_back(ReadFailure{});
  ScriptedCamera camera(std::move(steps));
  auto run = film(camera, 100);
  EXPECT_EQ(vorn_core::message_of(run.outcome),
            "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected and "
            "not in use, then retry.");
  // Only the one good frame became an image.
  EXPECT_EQ(run.events.size(), 1u);
  // 29 pauses of 0.1 s twice; the 30th failure raises without one.
  EXPECT_GE(run.seconds, 5.7);
  EXPECT_LT(run.seconds, 9.0);
  EXPECT_EQ(camera.log->closed, 1);
}

TEST(LinuxCameraInputStreamer, AFrameThatCannotBeEncodedEndsTheStreamAtOnce) {
  VideoFrame broken = picture(8, 8);
  // Ten bytes cannot hold 8 x 8 pixels of 3 bytes each (192 bytes), so encoding fails.
  broken.rgb.resize(10);
  ScriptedCamera camera({broken});
  auto run = film(camera, 100);
  try {
    std::rethrow_exception(run.outcome);
  } catch (const exceptions::RizurodezRuntimeError& error) {
    EXPECT_EQ(error.message(), "Failed to encode a camera frame to JPEG. Check the camera output and retry.");
    EXPECT_TRUE(error.cause());
  } catch (...) {
    ADD_FAILURE() << vorn_core::message_of(std::current_exception());
  }
  EXPECT_TRUE(run.events.empty());
  // The encoding failure ends the stream without any failure pauses, well under a second.
  EXPECT_LT(run.seconds, 1.0);
}

// Cancelling the stream while a read is stuck in the device ends it at once; the read runs
// on, and `close` releases the device only after it.
TEST(LinuxCameraInputStreamer, ACancelledStreamEndsAtOnceWhileItsReadRunsOn) {
  auto gate = std::make_shared<HeldRead::Gate>();
  // Releases the gate when the test body ends, even on an early failure, so the held read never
  // outlives the test blocked.
  std::shared_ptr<void> release_at_end(nullptr, [gate](void*) { gate->release(); });
  ScriptedCamera camera({HeldRead{gate}});
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  bool was_given_up = false;
  bool was_read_running = false;
  auto whole = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await camera.initialize(state, queue);
    auto read_entered = [](std::shared_ptr<HeldRead::Gate> watched) -> asio::awaitable<void> {
      while (!watched->is_entered) co_await vorn_test::sleep_ms(1);
    };
    auto streaming = camera.stream_input();
    auto give_up = read_entered(gate);
    // The || cancels stream_input once the read has been entered, and index 1 means read_entered
    // finished first.
    auto outcome = co_await (std::move(streaming) || std::move(give_up));
    was_given_up = outcome.index() == 1;
    was_read_running = !gate->is_left;
    // Only now does the held read return, after the stream has already ended.
    gate->release();
    co_await camera.close();
  });
  EXPECT_FALSE(whole) << vorn_core::message_of(whole);
  EXPECT_TRUE(was_given_up);
  EXPECT_TRUE(was_read_running);  // the stream ended while the read was still held
  EXPECT_TRUE(gate->is_left);     // close waited for it
  EXPECT_EQ(camera.log->closed, 1);
}

TEST(LinuxCameraInputStreamer, PlatformMissingDeviceAndUnusedCloses) {
  try {
    // Here the platform check runs in the constructor, so construction itself throws
    // RizurodezOSError.
    ScriptedCamera elsewhere({}, "win32");
    ADD_FAILURE() << "constructed off Linux";
  } catch (const exceptions::RizurodezOSError& error) {
    EXPECT_EQ(error.message(), "The 'ScriptedCamera' is only supported on the following systems: linux. Run it on a supported system.");
  }
  streamer_tests::TempDir dir;
  // No file exists at this path in the temporary folder, so opening the device fails and the
  // stream ends with a RizurodezRuntimeError that keeps its cause.
  LinuxCameraInputStreamer missing((dir.path / "video9").string());
  EXPECT_EQ(missing.device_path, (dir.path / "video9").string());
  auto run = film(missing, 1);
  try {
    std::rethrow_exception(run.outcome);
  } catch (const exceptions::RizurodezRuntimeError& error) {
    EXPECT_EQ(error.message(), "Failed to start Linux camera. Please ensure camera device exists and is accessible.");
    EXPECT_TRUE(error.cause());
  } catch (...) {
    ADD_FAILURE() << vorn_core::message_of(std::current_exception());
  }
  LinuxCameraInputStreamer defaults;
  EXPECT_EQ(defaults.device_path, "/dev/video0");
  EXPECT_EQ(defaults.fps, 3);
  // Streaming before initialize throws RizurodezAttributeError, and closing a camera that was
  // never initialized is allowed twice.
  auto uninitialized = outcome_of([&]() -> asio::awaitable<void> {
    try {
      co_await defaults.stream_input();
    } catch (const exceptions::RizurodezAttributeError&) {
    }
    co_await defaults.close();
    co_await defaults.close();
  });
  EXPECT_FALSE(uninitialized);
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
