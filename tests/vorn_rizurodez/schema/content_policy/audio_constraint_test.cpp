// Audio slicing, bitrate selection and the container allow-list. WAV data is made here; a
// scripted codec shows exactly which bitrate the constraint asks the encoder for.

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/content_policy/audio_constraint.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"
#include "support/error_message.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;

// 16-bit mono PCM WAV of the samples.
std::string wav_of(const std::vector<std::int16_t>& samples, int rate) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF" + u32(36 + data_size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
                    u16(2) + u16(16) + "data" + u32(data_size);
  out.append(reinterpret_cast<const char*>(samples.data()), data_size);
  return out;
}

// 16-bit mono PCM WAV; each segment is (milliseconds, constant sample value).
std::string wav(const std::vector<std::pair<int, std::int16_t>>& segments, int rate = 8000) {
  std::vector<std::int16_t> samples;
  for (auto [ms, value] : segments) samples.insert(samples.end(), static_cast<std::size_t>(ms) * rate / 1000, value);
  return wav_of(samples, rate);
}

// A 440 Hz tone, loud up to `loud_ms` and quiet after it, so that what a cut kept can be told.
std::string tone_wav(int total_ms, int loud_ms, int rate) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(total_ms) * rate / 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double amplitude = static_cast<std::int64_t>(i) * 1000 < std::int64_t{loud_ms} * rate ? 8000.0 : 800.0;
    samples[i] = static_cast<std::int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  }
  return wav_of(samples, rate);
}

// The samples of a 16-bit PCM WAV.
std::vector<std::int16_t> pcm_of(const std::string& bytes) {
  auto at = bytes.find("data");
  std::vector<std::int16_t> samples((bytes.size() - at - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
  return samples;
}

AttachmentPtr audio_attachment(std::string data, std::string extension = "wav", std::string mime = "audio/wav") {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::move(data), .filename = "clip", .mime_type = std::move(mime), .extension = std::move(extension)});
}

TEST(AudioConstraint, MeasuresSecondsAsRealNumbers) {
  AudioConstraint cap({.unit = AudioUnit::SECONDS, .max_size = 10, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(audio_attachment(wav({{12345, 100}}))); }),
            "Content violates the size constraint: max_size=10 (seconds), actual size=12.345. Provide content within "
            "the size bounds and retry.");
  AudioConstraint floor({.unit = AudioUnit::SECONDS, .min_size = 13, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { floor.enforce(audio_attachment(wav({{12000, 100}}))); }),
            "Content violates the size constraint: min_size=13 (seconds), actual size=12.0. Provide content within "
            "the size bounds and retry.");
}

TEST(AudioConstraint, CutsWavAtEitherSide) {
  const std::string data = wav({{500, 1000}, {1500, 0}, {500, -1000}});  // 2.5 s: marked start and end
  struct Case {
    std::optional<TruncateSide> side;
    std::int16_t first_sample, last_sample;
  };
  for (const Case& c : {Case{TruncateSide::RIGHT, 1000, 0}, Case{std::nullopt, 1000, 0},
                        Case{TruncateSide::LEFT, 0, -1000}}) {
    AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 2, .truncate_side = c.side});
    auto input = audio_attachment(data);
    auto result = clip.enforce(input);
    auto samples = pcm_of(result->data);
    ASSERT_EQ(samples.size(), 16000u);
    EXPECT_EQ(samples.front(), c.first_sample);
    EXPECT_EQ(samples.back(), c.last_sample);
    EXPECT_EQ(result->extension, "wav");
    EXPECT_EQ(result->mime_type, "audio/wav");
    EXPECT_EQ(input->data, data);
  }
  // A lower bound cannot be cured by cutting.
  AudioConstraint floor({.unit = AudioUnit::SECONDS, .min_size = 5});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { floor.enforce(audio_attachment(data)); }),
            "Size is now 2.5 (seconds), still outside [min_size=5, max_size=None]. Correct the value and retry.");
}

struct ScriptedAudio : DecodedAudio {
  explicit ScriptedAudio(std::int64_t ms) : ms(ms) {}
  std::int64_t duration_ms() const override { return ms; }
  std::int64_t ms;
};

// Data is "<duration ms>;" plus padding; encodings have a scripted length.
class ScriptedAudioCodec : public AudioCodec {
 public:
  std::optional<std::string> missing;
  bool refuse = false;
  std::size_t encoded_length = 10;
  // When set, an encoding decodes again to this playing time of the audio encoded.
  std::function<std::int64_t(std::int64_t)> encoded_ms;
  mutable std::vector<std::optional<std::int64_t>> bitrates;

  std::optional<std::string> missing_codec(std::string_view) const override { return missing; }
  AudioPtr decode(std::string_view bytes, std::string_view) const override {
    return std::make_shared<ScriptedAudio>(std::stoll(std::string(bytes.substr(0, bytes.find(';')))));
  }
  AudioPtr slice(const AudioPtr& audio, std::int64_t start, std::int64_t end) const override {
    return std::make_shared<ScriptedAudio>(std::min(end, audio->duration_ms()) - start);
  }
  std::string encode(const AudioPtr& audio, std::string_view, std::optional<std::int64_t> bitrate) const override {
    bitrates.push_back(bitrate);
    if (refuse) throw AudioEncodeError("bitrate refused");
    if (encoded_ms) return std::to_string(encoded_ms(audio->duration_ms())) + ";";
    return std::string(encoded_length, 'e');
  }
};

std::string scripted(std::int64_t ms, std::size_t length) {
  std::string data = std::to_string(ms) + ";";
  data.resize(length, '.');
  return data;
}

TEST(AudioConstraint, PicksTheBitrateFromTheByteLimit) {
  struct Case {
    std::int64_t duration_ms, max_bytes;
    std::int64_t computed;
    std::optional<std::int64_t> bitrate;  // nullopt: refused before encoding
  };
  const Case cases[] = {
      {60000, 1000000, 120, 120}, {60000, 66667, 8, 8},         {60000, 66666, 7, std::nullopt},
      {10000, 10000000, 7200, 320}, {1000, 1200, 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioConstraint::_calculate_target_bitrate_kbps(c.max_bytes, c.duration_ms), c.computed) << c.max_bytes;
    auto codec = std::make_shared<ScriptedAudioCodec>();
    codec->encoded_length = static_cast<std::size_t>(c.max_bytes);
    AudioConstraint cap({.unit = AudioUnit::BYTES, .max_size = c.max_bytes, .codec = codec});
    auto input = audio_attachment(scripted(c.duration_ms, static_cast<std::size_t>(c.max_bytes) + 1), "mp3", "audio/mpeg");
    if (c.bitrate) {
      EXPECT_EQ(cap.enforce(input)->data.size(), static_cast<std::size_t>(c.max_bytes));
      EXPECT_EQ(codec->bitrates, std::vector<std::optional<std::int64_t>>{c.bitrate});
    } else {
      EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(input); }),
                "The byte limit of 66666 bytes requires a bitrate below the supported minimum of 8kbps for this "
                "audio's duration. Raise the byte limit and retry.");
      EXPECT_TRUE(codec->bitrates.empty());
    }
  }
}

TEST(AudioConstraint, ByteLimitFailures) {
  auto codec = std::make_shared<ScriptedAudioCodec>();
  AudioConstraint cap({.unit = AudioUnit::BYTES, .max_size = 1000, .codec = codec});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(audio_attachment(scripted(0, 2000), "mp3")); }),
            "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and retry.");
  EXPECT_TRUE(codec->bitrates.empty());

  codec->encoded_length = 1001;
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(audio_attachment(scripted(100, 2000), "mp3")); }),
            "The audio could not be reduced below 1000 bytes. Raise the byte limit or provide shorter audio and retry.");

  codec->refuse = true;
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(audio_attachment(scripted(100, 2000), "mp3")); }),
            "The format 'mp3' does not support bitrate '72k' and cannot be compressed to 1000 bytes. Raise the byte "
            "limit and retry.");

  // Uncompressed WAV does not shrink with a lower bitrate.
  AudioConstraint wav_cap({.unit = AudioUnit::BYTES, .max_size = 20000});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { wav_cap.enforce(audio_attachment(wav({{2000, 5}}))); }),
            "The audio could not be reduced below 20000 bytes. Raise the byte limit or provide shorter audio and retry.");
  // Within a byte bound nothing is decoded, whatever the data.
  auto within = audio_attachment("not audio at all", "xyz");
  EXPECT_EQ(wav_cap.enforce(within), within);
}

TEST(AudioConstraint, NamesTheContainerByExtensionThenByMimeType) {
  struct Case {
    std::string extension, mime, format;
  };
  const Case cases[] = {
      {"MP3", "audio/mpeg", "mp3"},
      {"", "audio/mpeg", "mp3"},
      {"", "AUDIO/MPEG", "mp3"},
      {"", "audio/mp3", "mp3"},
      {"", "audio/wav", "wav"},
      {"", "audio/x-wav", "wav"},
      {"", "audio/wave", "wav"},
      {"", "audio/vnd.wave", "wav"},
      {"", "wav", "wav"},
      {"", "audio/ogg", "ogg"},
      {"", "audio/ogg; codecs=opus", "ogg"},
      {"", "audio/opus", "opus"},
      {"", "audio/flac", "flac"},
      {"", "audio/x-flac", "flac"},
      {"", "audio/aac", "aac"},
      {"", "audio/mp4", "m4a"},
      {"", "audio/x-m4a", "m4a"},
      {"", "Audio/WebM", "webm"},
      // The extension wins when it names a container; an extension that names none (as the
      // MIME subtype detection falls back to for ADTS) gives way to the MIME type.
      {"m4a", "audio/mpeg", "m4a"},
      {"weba", "audio/webm", "webm"},
      {"oga", "", "ogg"},
      {"x-hx-aac-adts", "audio/x-hx-aac-adts", "aac"},
      {"bin", "audio/mpeg", "mp3"},
      // Neither names a container: the refusal quotes the extension, else the subtype.
      {"avi", "video/x-msvideo", "avi"},
      {"", "audio/x-unknown", "x-unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioConstraint::_resolve_audio_format(*audio_attachment("", c.extension, c.mime)), c.format)
        << c.extension << " " << c.mime;
  }
  // MP3 data known only by its MIME type is cut, not refused as format 'mpeg'.
  auto codec = default_audio_codec();
  const std::string mp3 = codec->encode(codec->decode(wav({{2500, 3000}}, 16000), "wav"), "mp3", std::nullopt);
  AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 1});
  AttachmentPtr cut;
  ASSERT_NO_THROW(cut = clip.enforce(audio_attachment(mp3, "", "audio/mpeg")));
  EXPECT_EQ(codec->decode(cut->data, "mp3")->duration_ms(), 1000);
}

TEST(AudioConstraint, OnlyAllowListedContainersAreDecoded) {
  AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 1});
  for (const char* refused : {"x-wav", "avi", "hls", "concat"}) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(
                  [&] { clip.enforce(audio_attachment(wav({{2000, 1}}), refused, "application/octet-stream")); }),
              "The audio format '" + std::string(refused) +
                  "' is not supported. Provide audio as wav, mp3, ogg, opus, flac, aac, m4a, mp4 or webm and retry.");
  }
  EXPECT_THROW(clip.enforce(audio_attachment("RIFF garbage", "wav")), RizurodezValueError);
  EXPECT_THROW(AudioConstraint::model_validate({{"max_size", 1}}), ValidationError);
}

// The library decodes and encodes in process, so a missing piece is a codec to name, not a
// program to install.
TEST(AudioConstraint, NamesTheCodecItLacks) {
  auto lacking = std::make_shared<ScriptedAudioCodec>();
  lacking->missing = "encoder 'libvorbis' or 'vorbis'";
  AudioConstraint without_codec({.unit = AudioUnit::SECONDS, .max_size = 1, .codec = lacking});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { without_codec.enforce(audio_attachment(scripted(2000, 10), "ogg")); }),
            "Processing 'ogg' audio needs the encoder 'libvorbis' or 'vorbis', which the audio codec in use does not "
            "provide. Provide the audio in another format, or install FFmpeg libraries built with it, and retry.");
  EXPECT_TRUE(lacking->bitrates.empty());

  // A stream in an allowed container may still hold a codec with no decoder in this build.
  std::ifstream file(VR_CONTENT_POLICY_TEST_DATA "/mpegh_3d_audio.m4a", std::ios::binary);
  const std::string unreadable{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(unreadable.empty());
  AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 1});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { clip.enforce(audio_attachment(unreadable, "m4a", "audio/mp4")); }),
            "The 'm4a' audio holds 'mpegh_3d_audio' data, for which no decoder is available. Provide the audio in "
            "another encoding, or install FFmpeg libraries with a decoder for it, and retry.");
}

// Root mean square of a stretch of any audio, read back through a WAV of it.
double loudness_between(const AudioCodec& codec, const AudioPtr& audio, std::int64_t start_ms, std::int64_t end_ms) {
  const auto samples = pcm_of(codec.encode(codec.slice(audio, start_ms, end_ms), "wav", std::nullopt));
  double sum = 0;
  for (auto sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Encoders add samples before (priming) and after (padding to a whole frame) the audio.
// Where the container records them, the measure leaves them out, so a cut measures what
// was kept; where it cannot (ADTS), the cut is made short enough that the re-encoded clip
// still fits.
TEST(AudioConstraint, EveryAllowedContainerMeasuresAndCutsWithinTheLimit) {
  auto codec = default_audio_codec();
  struct Case {
    std::string format;
    int rate;
    bool is_exact;  // the container records priming and padding
  };
  const Case cases[] = {{"wav", 44100, true},  {"mp3", 44100, true},  {"ogg", 44100, true},
                        {"opus", 44100, true}, {"flac", 44100, true}, {"m4a", 44100, true},
                        {"mp4", 44100, true},  {"webm", 44100, true}, {"aac", 44100, false},
                        {"m4a", 16000, true},  {"aac", 16000, false}, {"aac", 8000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " at " + std::to_string(c.rate) + " Hz");
    ASSERT_EQ(codec->missing_codec(c.format), std::nullopt);
    const std::string clip =
        codec->encode(codec->decode(tone_wav(12500, 6000, c.rate), "wav"), c.format, std::nullopt);
    const std::int64_t measured = codec->decode(clip, c.format)->duration_ms();
    if (c.is_exact) {
      EXPECT_EQ(measured, 12500);
    } else {
      EXPECT_GE(measured, 12500);
      EXPECT_LE(measured, 12700);
    }
    const auto input = audio_attachment(clip, c.format, "audio/" + c.format);
    for (std::int64_t limit : {10, 5, 3}) {
      for (auto side : {TruncateSide::RIGHT, TruncateSide::LEFT}) {
        if (side == TruncateSide::LEFT && limit != 5) continue;
        SCOPED_TRACE(std::to_string(limit) + " s, " + std::string(to_string(side)));
        AudioConstraint cap({.unit = AudioUnit::SECONDS, .max_size = limit, .truncate_side = side});
        AttachmentPtr cut;
        ASSERT_NO_THROW(cut = cap.enforce(input));
        EXPECT_EQ(cut->extension, c.format);
        const AudioPtr kept = codec->decode(cut->data, c.format);
        EXPECT_LE(kept->duration_ms(), limit * 1000);
        // Close to the limit: only what the encoder's frames make unavoidable is given up.
        EXPECT_GE(kept->duration_ms(), limit * 1000 - (c.is_exact ? 0 : 2 * 1024 * 1000 / c.rate));
        // The right cut keeps the loud opening, the left one the quiet end. The first half
        // second is skipped: a clip without recorded priming opens with its silence.
        const double loudness = loudness_between(*codec, kept, 500, 1500);
        if (side == TruncateSide::RIGHT) EXPECT_GT(loudness, 3000.0);
        else EXPECT_LT(loudness, 1500.0);
      }
    }
  }
}

// Shortening a cut that re-encodes too long stops after a few tries; the clip that still
// does not fit is refused as any failed transform is.
TEST(AudioConstraint, GivesUpOnACutThatNeverFits) {
  auto codec = std::make_shared<ScriptedAudioCodec>();
  codec->encoded_ms = [](std::int64_t ms) { return std::max<std::int64_t>(ms, 3001); };
  AudioConstraint cap({.unit = AudioUnit::SECONDS, .max_size = 3, .codec = codec});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(audio_attachment(scripted(5000, 10), "mp3")); }),
            "Size is now 3.001 (seconds), still outside [min_size=None, max_size=3]. Correct the value and retry.");
  EXPECT_GE(codec->bitrates.size(), 2u);
  EXPECT_LE(codec->bitrates.size(), 8u);
}

TEST(AudioConstraint, CompressedContainersRoundTrip) {
  auto codec = default_audio_codec();
  std::vector<std::pair<int, std::int16_t>> tone;
  for (int i = 0; i < 400; ++i) tone.emplace_back(25, static_cast<std::int16_t>(8000 * std::sin(i * 0.7)));
  auto source = codec->decode(wav(tone, 48000), "wav");
  ASSERT_EQ(source->duration_ms(), 10000);
  for (const char* format : {"mp3", "ogg", "flac", "m4a", "opus"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(codec->missing_codec(format), std::nullopt);
    std::string data = codec->encode(source, format, 128);
    auto decoded = codec->decode(data, format);
    EXPECT_NEAR(static_cast<double>(decoded->duration_ms()), 10000.0, 150.0) << format;
    // Only the MP3 encoder keeps to a constant bitrate; the others may overshoot it, and the
    // single encoding pass then ends in the "could not be reduced" error.
    if (std::string(format) != "mp3") continue;
    const auto limit = static_cast<std::int64_t>(data.size() / 2);
    AudioConstraint cap({.unit = AudioUnit::BYTES, .max_size = limit});
    AttachmentPtr result;
    ASSERT_NO_THROW(result = cap.enforce(audio_attachment(data, format, "audio/" + std::string(format))));
    EXPECT_LE(static_cast<std::int64_t>(result->data.size()), limit) << format;
    EXPECT_GT(codec->decode(result->data, format)->duration_ms(), 9000) << format;
  }
}

}  // namespace
}  // namespace vorn_rizurodez::schema
