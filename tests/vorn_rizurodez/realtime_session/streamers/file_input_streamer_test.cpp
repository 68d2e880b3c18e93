// The file input streamer, over text, WAV and MP3 files made by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/file_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"
#include "vorn_rizurodez/schema/content_policy/audio_codec.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using streamer_tests::drain;
using streamer_tests::is_cancellation;
using streamer_tests::outcome_of;
using streamer_tests::pcm16;

// A PCM WAV file of 16-bit samples (interleaved when `channels` > 1).
std::string wav_file(const std::vector<std::int16_t>& samples, int rate, int channels) {
  // The samples become little-endian 16-bit bytes, and their length fills both size fields of the
  // header.
  std::string data = pcm16(samples);
  std::string header = "RIFF";
  auto le32 = [](std::uint32_t value) {
    std::string bytes;
    // Writes the lowest byte first, as the RIFF format needs.
    for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
    return bytes;
  };
  auto le16 = [](std::uint16_t value) { return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; };
  // The standard 44-byte PCM header. The RIFF size is 36 plus the data size; the fmt chunk is 16
  // bytes; format 1 is PCM; the byte rate is rate × channels × 2 (for example 16000 × 1 × 2 =
  // 32000); the block align is channels × 2; and 16 is the bits per sample.
  header += le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(static_cast<std::uint16_t>(channels)) +
            le32(rate) + le32(rate * channels * 2) + le16(static_cast<std::uint16_t>(channels * 2)) + le16(16) + "data" +
            le32(data.size());
  return header + data;
}

// A 440 Hz tone at half scale.
std::vector<std::int16_t> tone(int samples, int rate) {
  std::vector<std::int16_t> values;
  for (int at = 0; at < samples; ++at) {
    // An amplitude of 16000 is about half of the int16 range. At 16 kHz one 440 Hz period lasts
    // about 36.4 samples.
    values.push_back(static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440.0 * at / rate)));
  }
  return values;
}

// Holds the queued events, the streamer's own error, the wall time the run took, and whether the
// streamer closed itself.
struct FileRun {
  std::vector<RealtimeEvent> events;
  std::exception_ptr outcome;
  double seconds = 0;
  bool closed = false;
};

// With `terminate_after_first`, a stopper marks the shared state terminated as soon as the first
// event is queued, which tests how the streamer reacts to termination mid-stream.
FileRun stream_file(FileInputStreamer& streamer, bool terminate_after_first = false) {
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  FileRun run;
  const auto started = std::chrono::steady_clock::now();
  auto stop_after_first = [](std::shared_ptr<RealtimeState> shared, std::shared_ptr<RealtimeEventQueue> watched)
      -> asio::awaitable<void> {
    while (watched->size() == 0) co_await vorn_test::sleep_ms(1);
    shared->set_terminated();
  };
  auto whole = outcome_of([&]() -> asio::awaitable<void> {
    co_await streamer.initialize(state, queue);
    // The streamer's error is kept inside the run, so `whole` reports only failures of the harness
    // itself.
    try {
      if (terminate_after_first) {
        using namespace asio::experimental::awaitable_operators;
        auto stopper = stop_after_first(state, queue);
        // Both must finish. The stopper ends after setting termination, and the streamer is
        // expected to stop on seeing it.
        co_await (streamer.stream_input() && std::move(stopper));
      } else {
        co_await streamer.stream_input();
      }
    } catch (...) {
      run.outcome = std::current_exception();
    }
  });
  EXPECT_FALSE(whole);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The queue is drained only after streaming has ended, so every event it ever received is
  // counted.
  run.events = drain(*queue);
  // The streamer must close itself when stream_input ends, whether the stream succeeded or failed.
  run.closed = !streamer.is_initialized();
  return run;
}

// Streams the file while a consumer takes each event off the queue as it is queued and
// notes when (the streamer waits on a timer between chunks, so the consumer runs in between).
struct TimedRun {
  std::vector<RealtimeEvent> events;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::exception_ptr outcome;
};

// Unlike stream_file, events are popped while streaming, so the arrival times reflect the
// streamer's pacing.
TimedRun stream_file_timed(FileInputStreamer& streamer) {
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  TimedRun run;
  auto producer = [&]() -> asio::awaitable<void> {
    try {
      co_await streamer.initialize(state, queue);
      co_await streamer.stream_input();
    } catch (...) {
      run.outcome = std::current_exception();
    }
    // Closing the queue, after a failure as well as after success, is what ends the consumer's pop
    // loop. Without it the `&&` would never finish.
    queue->close();
  };
  auto consumer = [&]() -> asio::awaitable<void> {
    // pop yields an empty optional once the queue is closed and empty.
    while (auto event = co_await queue->pop()) {
      run.arrivals.push_back(std::chrono::steady_clock::now());
      run.events.push_back(std::move(*event));
    }
  };
  auto whole = outcome_of([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (producer() && consumer());
  });
  EXPECT_FALSE(whole) << vorn_core::message_of(whole);
  return run;
}

// Only the extension matters, and case is ignored ("b.MP3"). A name with no extension, or an
// extension outside the audio set such as mp4 or png, is read as text.
TEST(FileInputStreamer, TheNameDecidesBetweenAudioAndText) {
  const std::pair<const char*, RealtimeDataType> cases[] = {
      {"a.wav", RealtimeDataType::AUDIO}, {"b.MP3", RealtimeDataType::AUDIO}, {"c.flac", RealtimeDataType::AUDIO},
      {"d.txt", RealtimeDataType::TEXT},  {"e", RealtimeDataType::TEXT},      {"f.mp4", RealtimeDataType::TEXT},
      {"g.png", RealtimeDataType::TEXT},  {"h.xyz", RealtimeDataType::TEXT},
  };
  // _detect_type is static, so no file needs to exist.
  for (const auto& [name, type] : cases) EXPECT_EQ(FileInputStreamer::_detect_type(name), type) << name;
}

// Each expected text is the content with the bytes of its invalid sequences removed and everything
// else, including a leading byte-order mark, kept.
TEST(FileInputStreamer, ATextFileIsOneEventWithInvalidSequencesLeftOut) {
  vorn_test::LogCapture logs;
  streamer_tests::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  } cases[] = {
      {"note.txt", "caf\xc3\xa9 \xff\xfe ok \xe2\x82 end\xf0\x9f\x98\x80", "caf\xc3\xa9  ok  end\xf0\x9f\x98\x80"},
      {"empty.txt", "", ""},
      {"picture.png", "\xef\xbb\xbfnot an image", "\xef\xbb\xbfnot an image"},
      {"no_extension", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamer_tests::write_file(dir.path / c.name, c.content);
    FileInputStreamer streamer((dir.path / c.name).string());
    auto run = stream_file(streamer);
    EXPECT_FALSE(run.outcome) << vorn_core::message_of(run.outcome);
    // A text file always yields exactly one event, so an empty file gives one empty text event.
    EXPECT_EQ(run.events, (std::vector<RealtimeEvent>{RealtimeEvent::input_text(c.text)}));
    EXPECT_TRUE(run.closed);
  }
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO,
                            "Starting 'FileInputStreamer'. Streaming text from " + (dir.path / "empty.txt").string()));
}

// A missing path fails in the constructor. A directory passes the constructor and fails only once
// streaming begins.
TEST(FileInputStreamer, MissingPathsDirectoriesAndUninitializedStreams) {
  streamer_tests::TempDir dir;
  try {
    FileInputStreamer missing((dir.path / "nothing.txt").string());
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const exceptions::RizurodezFileNotFoundError& error) {
    EXPECT_EQ(error.message(), "File not found: " + (dir.path / "nothing.txt").string() + ". Check the file path and retry.");
  }
  fs::create_directories(dir.path / "folder.txt");
  FileInputStreamer folder((dir.path / "folder.txt").string());
  auto run = stream_file(folder);
  EXPECT_EQ(vorn_core::message_of(run.outcome),
            "Failed to stream the file input. Check that the file is readable and valid, then retry.");
  EXPECT_TRUE(run.closed);
  // Because the failed stream closed the streamer, streaming again without initializing it is
  // refused.
  auto again = outcome_of([&]() -> asio::awaitable<void> { co_await folder.stream_input(); });
  EXPECT_EQ(vorn_core::class_name_of(again), "RizurodezAttributeError");
}

TEST(FileInputStreamer, AWavFileArrivesSampleForSampleAheadOfRealTimeThenSilence) {
  streamer_tests::TempDir dir;
  // 8000 samples at 16 kHz last 0.5 s, which is 16000 bytes.
  const auto samples = tone(8000, 16000);  // 0.5 s
  streamer_tests::write_file(dir.path / "voice.wav", wav_file(samples, 16000, 1));
  // The 0.5 shows up as the final event: 16000 zero bytes, which is 0.5 s × 32000 bytes per
  // second.
  FileInputStreamer streamer((dir.path / "voice.wav").string(), 0.5);
  auto run = stream_file_timed(streamer);
  EXPECT_FALSE(run.outcome) << vorn_core::message_of(run.outcome);
  // At least two audio chunks plus the trailing silence.
  ASSERT_GE(run.events.size(), 3u);
  std::string audio;
  // Every event but the last must be PCM audio. Concatenated, they must equal the file's samples
  // exactly.
  for (std::size_t at = 0; at + 1 < run.events.size(); ++at) {
    EXPECT_EQ(run.events[at].data_type, RealtimeDataType::AUDIO);
    EXPECT_EQ(run.events[at].metadata, (Json{{"mime_type", "audio/pcm"}}));
    audio += run.events[at].data.value();
  }
  EXPECT_EQ(audio, pcm16(samples));
  EXPECT_EQ(run.events.back(), RealtimeEvent::input_audio(std::string(16000, '\0'), {{"mime_type", "audio/pcm"}}));
  // Each chunk is followed by a pause of 0.7 of its playing time (16-bit mono at 16 kHz):
  // a timer never ends early, so no gap is shorter; a loaded machine only makes gaps longer,
  // so the pacing shows in the typical gap, which stays well under the chunk's playing time.
  std::vector<double> shares;
  for (std::size_t at = 0; at + 1 < run.events.size(); ++at) {
    // 16-bit mono at 16 kHz is 32000 bytes per second, so a 3200-byte chunk plays for 0.1 s.
    const double playing = static_cast<double>(run.events[at].data.value().size()) / 32000.0;
    const double gap = std::chrono::duration<double>(run.arrivals[at + 1] - run.arrivals[at]).count();
    // The 1 ms slack allows for clock granularity between the timer and steady_clock.
    EXPECT_GE(gap, 0.7 * playing - 0.001) << "after chunk " << at;
    shares.push_back(gap / playing);
  }
  std::sort(shares.begin(), shares.end());
  // The median share sits below 0.9, so chunks are sent ahead of real time even if a few gaps run
  // long.
  EXPECT_LT(shares[shares.size() / 2], 0.9);
  EXPECT_FALSE(streamer.is_initialized());
}

TEST(FileInputStreamer, OtherRatesChannelsAndMp3AreConvertedToTheInputFormat) {
  streamer_tests::TempDir dir;
  std::vector<std::int16_t> stereo;
  // Each sample is written twice to make identical left and right channels. 4800 frames at 24 kHz
  // last 0.2 s.
  for (auto sample : tone(4800, 24000)) stereo.insert(stereo.end(), {sample, sample});  // 0.2 s at 24 kHz
  const std::string stereo_wav = wav_file(stereo, 24000, 2);
  streamer_tests::write_file(dir.path / "stereo.wav", stereo_wav);
  auto codec = schema::default_audio_codec();
  // The MP3 is made by decoding the WAV and encoding it again, so it holds the same 0.5 s tone.
  streamer_tests::write_file(dir.path / "mono.mp3",
                             codec->encode(codec->decode(wav_file(tone(8000, 16000), 16000, 1), "wav"), "mp3", std::nullopt));
  struct Case {
    std::string name;
    double seconds;
    double tolerance;
  } cases[] = {{"stereo.wav", 0.2, 0.01}, {"mono.mp3", 0.5, 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tiny silence, so nearly every byte counted below comes from the file itself.
    FileInputStreamer streamer((dir.path / c.name).string(), 0.00001);
    auto run = stream_file(streamer);
    EXPECT_FALSE(run.outcome) << vorn_core::message_of(run.outcome);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().data.value(), "");  // 0.00001 s is no sample at all
    std::size_t bytes = 0;
    double peak = 0;
    for (const auto& event : run.events) {
      bytes += event.data.value().size();
      for (std::size_t at = 0; at + 1 < event.data.value().size(); at += 2) {
        // Rebuilds each sample from its two little-endian bytes.
        auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(event.data.value()[at]) |
                                                (static_cast<unsigned char>(event.data.value()[at + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<double>(sample)));
      }
    }
    // An even byte count means no sample was split.
    EXPECT_EQ(bytes % 2, 0u);
    // Dividing by 32000 bytes per second gives seconds only if the output is 16-bit mono at 16
    // kHz, so this also checks that conversion.
    EXPECT_NEAR(bytes / 32000.0, c.seconds, c.tolerance);
    // The 1500 tolerance covers resampling and the MP3 round trip.
    EXPECT_NEAR(peak, 16000, 1500);  // the tone, neither lost nor doubled by the downmix
  }
}

TEST(FileInputStreamer, NegativeSilenceFailsAfterTheAudioAndTerminationStopsTheSending) {
  streamer_tests::TempDir dir;
  streamer_tests::write_file(dir.path / "voice.wav", wav_file(tone(16000, 16000), 16000, 1));
  // The file is 16000 samples, which is 1 s or 32000 bytes.
  FileInputStreamer negative((dir.path / "voice.wav").string(), -1.0);
  auto failed = stream_file(negative);
  EXPECT_EQ(vorn_core::class_name_of(failed.outcome), "RizurodezRuntimeError");
  std::size_t bytes = 0;
  for (const auto& event : failed.events) bytes += event.data.value().size();
  // All 32000 bytes of audio were queued before the negative silence failed, so no partial sending
  // is lost.
  EXPECT_EQ(bytes, 32000u);
  EXPECT_TRUE(failed.closed);

  // The default silence is used. Termination is requested once the first chunk is queued.
  FileInputStreamer terminated((dir.path / "voice.wav").string());
  auto stopped = stream_file(terminated, /*terminate_after_first=*/true);
  EXPECT_TRUE(is_cancellation(stopped.outcome)) << vorn_core::message_of(stopped.outcome);
  EXPECT_EQ(stopped.events.size(), 1u);
  // The run ends well under the 1 s file, showing the remaining chunks were never paced out.
  EXPECT_LT(stopped.seconds, 0.5);
  EXPECT_TRUE(stopped.closed);
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
