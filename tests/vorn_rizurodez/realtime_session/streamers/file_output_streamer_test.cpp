// The file output streamer: the text file piece by piece, the WAV file sample by sample,
// rounds of a reconnecting session, failed saves and audio that arrives while closing.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "streamer_test_support.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/file_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using streamer_tests::le16_at;
using streamer_tests::le32_at;
using streamer_tests::outcome_of;
using streamer_tests::pcm16;
using streamer_tests::read_file;

// Samples 0, 1, 2, ... (negated on odd positions), `count` of them from `first`.
std::vector<std::int16_t> ramp(int first, int count) {
  // For example, ramp(0, 4) is 0, -1, 2, -3. Every value is distinct, so lost, repeated or
  // reordered samples show in the comparison.
  std::vector<std::int16_t> samples;
  for (int at = first; at < first + count; ++at) samples.push_back(static_cast<std::int16_t>(at % 2 ? -at : at));
  return samples;
}

// Checks the 44-byte header of the output format and gives the samples that follow.
std::vector<std::int16_t> wav_samples(const fs::path& path) {
  std::string wav = read_file(path);
  EXPECT_GE(wav.size(), 44u);
  // Returning early keeps the reads below from running past a short file.
  if (wav.size() < 44) return {};
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size is the file size minus 8, and the data size below is the file size minus 44.
  EXPECT_EQ(le32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32_at(wav, 16), 16u);
  EXPECT_EQ(le16_at(wav, 20), 1);
  // Mono at 24000 Hz: the byte rate is 24000 × 1 × 2 = 48000, with a block align of 2 and 16 bits
  // per sample.
  EXPECT_EQ(le16_at(wav, 22), 1);
  EXPECT_EQ(le32_at(wav, 24), 24000u);
  EXPECT_EQ(le32_at(wav, 28), 48000u);
  EXPECT_EQ(le16_at(wav, 32), 2);
  EXPECT_EQ(le16_at(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32_at(wav, 40), wav.size() - 44);
  std::vector<std::int16_t> samples;
  // A trailing odd byte, if any, is ignored.
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) samples.push_back(static_cast<std::int16_t>(le16_at(wav, at)));
  return samples;
}

TEST(FileOutputStreamer, TextIsAppendedPieceByPieceAndAudioSavedOnClose) {
  vorn_test::LogCapture logs;
  streamer_tests::TempDir dir;
  streamer_tests::write_file(dir.path / "output.txt", "from an earlier run");
  auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{.base_dir = dir.path});
  // Constructing the streamer already empties a text file left by an earlier run.
  EXPECT_EQ(read_file(dir.path / "output.txt"), "");
  const std::vector<RealtimeEvent> events{
      RealtimeEvent::output_text("Hel"),
      RealtimeEvent::output_audio(pcm16(ramp(0, 2400))),
      RealtimeEvent::output_text("lo"),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::input_text("Hi"),
      RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
      RealtimeEvent{.type = RealtimeEventType::OUTPUT, .data = RealtimeData::bytes("raw"),
                    .data_type = RealtimeDataType::TEXT},
      RealtimeEvent::output_image("img"),
      RealtimeEvent::output_audio(pcm16(ramp(2400, 2400))),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
      RealtimeEvent::output_audio(pcm16(ramp(4800, 2400))),
  };
  auto state = std::make_shared<RealtimeState>();
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    co_await recorder->initialize(state);
    for (const auto& event : events) co_await recorder->handle(event);
    // Audio is only buffered while handling; the WAV file appears at close.
    EXPECT_FALSE(fs::exists(dir.path / "output.wav"));
    co_await recorder->close();
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // Traced: "Hel" and "lo" give "Hello". Each text_complete adds "\n\n" (three in all), the input
  // text adds "Hi", the interruption adds "interruption", and the failed write adds nothing.
  EXPECT_EQ(read_file(dir.path / "output.txt"), "Hello\n\nHiinterruption\n\n\n\n");
  // The three 2400-sample chunks are saved in order as one 7200-sample ramp.
  EXPECT_EQ(wav_samples(dir.path / "output.wav"), ramp(0, 7200));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::ERROR, "Failed to write to " + (dir.path / "output.txt").string()));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Audio saved: " + (dir.path / "output.wav").string()));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Starting 'FileOutputStreamer'. Output events will be saved to files."));
  auto closed = outcome_of([&]() -> asio::awaitable<void> { co_await recorder->handle(events[0]); });
  EXPECT_EQ(vorn_core::class_name_of(closed), "RizurodezAttributeError");
}

// With no output types or an empty list, both files are written. AUDIO alone leaves the text
// empty, TEXT alone writes no WAV, and IMAGE alone writes neither.
TEST(FileOutputStreamer, OutputTypesChooseTheFilesAndSubfoldersAreMade) {
  struct Case {
    std::optional<std::vector<RealtimeDataType>> output_types;
    std::string text;
    bool has_wav;
  } cases[] = {
      {std::nullopt, "words", true},
      {std::vector<RealtimeDataType>{}, "words", true},
      {std::vector<RealtimeDataType>{RealtimeDataType::AUDIO}, "", true},
      {std::vector<RealtimeDataType>{RealtimeDataType::TEXT}, "words", false},
      {std::vector<RealtimeDataType>{RealtimeDataType::IMAGE}, "", false},
  };
  for (const auto& c : cases) {
    streamer_tests::TempDir dir;
    // Neither "new" nor "sub" exists beforehand, so the streamer must create the missing folders
    // for both files.
    auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{
        .output_types = c.output_types, .base_dir = dir.path / "new", .text_filename = "sub/t.txt",
        .audio_filename = "a.wav"});
    auto state = std::make_shared<RealtimeState>();
    const auto words = RealtimeEvent::output_text("words");
    const auto audio = RealtimeEvent::output_audio(pcm16(ramp(1, 2)));
    auto outcome = outcome_of([&]() -> asio::awaitable<void> {
      co_await recorder->initialize(state);
      co_await recorder->handle(words);
      co_await recorder->handle(audio);
      co_await recorder->close();
    });
    EXPECT_FALSE(outcome);
    EXPECT_EQ(read_file(dir.path / "new/sub/t.txt"), c.text);
    EXPECT_EQ(fs::exists(dir.path / "new/a.wav"), c.has_wav);
  }
}

// One recorder goes through three initialize/close rounds on the same state.
TEST(FileOutputStreamer, EveryRoundOfAReconnectingSessionKeepsItsAudio) {
  streamer_tests::TempDir dir;
  streamer_tests::write_file(dir.path / "output.wav", "not ours");
  auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{.base_dir = dir.path});
  auto state = std::make_shared<RealtimeState>();
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    // The pre-existing "not ours" file shows that a close with nothing buffered leaves the file
    // alone.
    co_await recorder->close();  // never initialized, nothing buffered: no file touched
    EXPECT_EQ(read_file(dir.path / "output.wav"), "not ours");
    for (int round = 0; round < 3; ++round) {
      co_await recorder->initialize(state);
      co_await recorder->handle(RealtimeEvent::output_audio(pcm16(ramp(100 * round, 100))));
      co_await recorder->handle(RealtimeEvent::output_text("r" + std::to_string(round)));
      co_await recorder->close();
    }
    co_await recorder->initialize(state);
    co_await recorder->close();  // a round without audio changes nothing
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  // Each round's close saves all audio since the first round. The file ends up with the 300
  // samples in order, with "not ours" replaced.
  EXPECT_EQ(wav_samples(dir.path / "output.wav"), ramp(0, 300));
  // The text file is appended to, not emptied, when a round starts again.
  EXPECT_EQ(read_file(dir.path / "output.txt"), "r0r1r2");
}

TEST(FileOutputStreamer, AFailedSaveIsAnErrorOfCloseAndTheAudioWaitsForTheNextClose) {
  vorn_test::LogCapture logs;
  streamer_tests::TempDir dir;
  auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{
      .base_dir = dir.path, .audio_filename = "audio/out.wav"});
  auto state = std::make_shared<RealtimeState>();
  // Without the "audio" folder the save at close cannot succeed.
  fs::remove_all(dir.path / "audio");
  auto failed = outcome_of([&]() -> asio::awaitable<void> {
    co_await recorder->initialize(state);
    co_await recorder->handle(RealtimeEvent::output_audio(pcm16(ramp(0, 50))));
    co_await recorder->close();
  });
  try {
    std::rethrow_exception(failed);
  } catch (const exceptions::RizurodezOSError& error) {
    // The OS error carries the underlying cause, and the streamer is still left closed.
    EXPECT_TRUE(error.cause());
  } catch (...) {
    ADD_FAILURE() << vorn_core::message_of(std::current_exception());
  }
  EXPECT_FALSE(recorder->is_initialized());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::ERROR, "WAV Writing Error at " + (dir.path / "audio/out.wav").string()));

  fs::create_directories(dir.path / "audio");
  auto saved = outcome_of([&]() -> asio::awaitable<void> {
    co_await recorder->initialize(state);
    co_await recorder->handle(RealtimeEvent::output_audio(pcm16(ramp(50, 50))));
    co_await recorder->close();
  });
  EXPECT_FALSE(saved) << vorn_core::message_of(saved);
  // The 50 samples of the failed round were kept, and are saved ahead of the next round's 50.
  EXPECT_EQ(wav_samples(dir.path / "audio/out.wav"), ramp(0, 100));
}

// A chunk handled while close is running must still reach the file.
TEST(FileOutputStreamer, AudioHandedOverWhileClosingIsSaved) {
  using namespace asio::experimental::awaitable_operators;
  streamer_tests::TempDir dir;
  auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{.base_dir = dir.path});
  auto state = std::make_shared<RealtimeState>();
  auto late_chunk = [](std::shared_ptr<FileOutputStreamer> target) -> asio::awaitable<void> {
    co_await target->handle(RealtimeEvent::output_audio(pcm16(ramp(10, 10))));
  };
  auto outcome = outcome_of([&]() -> asio::awaitable<void> {
    co_await recorder->initialize(state);
    co_await recorder->handle(RealtimeEvent::output_audio(pcm16(ramp(0, 10))));
    auto late = late_chunk(recorder);
    // close and the late handle run together. The result holds both chunks, 20 samples in order.
    co_await (recorder->close() && std::move(late));
  });
  EXPECT_FALSE(outcome) << vorn_core::message_of(outcome);
  EXPECT_EQ(wav_samples(dir.path / "output.wav"), ramp(0, 20));
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
