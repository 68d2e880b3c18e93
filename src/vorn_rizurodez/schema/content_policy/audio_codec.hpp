#pragma once
// The audio operations the audio constraint needs, behind an interface so that FFmpeg stays
// out of every header and out of every program that does not process audio, and tests can
// observe the bitrate the constraint asks for.
//
//   auto codec = default_audio_codec();                  // needs the target vr_content_policy_codecs
//   AudioPtr audio = codec->decode(bytes, "mp3");
//   audio->duration_ms();                                 // 12500
//   std::string cut = codec->encode(codec->slice(audio, 0, 10'000), "mp3", std::nullopt);
//   std::string small = codec->encode(audio, "mp3", 64);  // 64 kbit/s
//
// The FFmpeg backend lives in its own target, vr_content_policy_codecs, and registers itself
// as the default codec of every program that links it (see image_codec.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn_rizurodez::schema {

// Decoded audio held in memory.
class DecodedAudio {
 public:
  virtual ~DecodedAudio() = default;
  // Playing time in whole milliseconds.
  virtual std::int64_t duration_ms() const = 0;
};
using AudioPtr = std::shared_ptr<const DecodedAudio>;

// Raised by `encode` when the encoder refuses the format or the bitrate.
class AudioEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  // What this codec lacks to decode and encode the container `format`, as words that name it
  // ("encoder 'libmp3lame'"), or nothing when it has all of it.
  virtual std::optional<std::string> missing_codec(std::string_view format) const = 0;
  // Throws RizurodezValueError for data that cannot be read in that container, or whose
  // stream has no decoder here (the message names the stream's codec).
  virtual AudioPtr decode(std::string_view bytes, std::string_view format) const = 0;
  // The part from `start_ms` up to `end_ms`, both clamped to the audio.
  virtual AudioPtr slice(const AudioPtr& audio, std::int64_t start_ms, std::int64_t end_ms) const = 0;
  // Encodes into the container; `bitrate_kbps` absent means the encoder's default.
  virtual std::string encode(const AudioPtr& audio, std::string_view format,
                             std::optional<std::int64_t> bitrate_kbps) const = 0;
};

// The registered default codec (the FFmpeg backend, in-memory I/O only), shared by every
// constraint that names no codec. Throws vorn_core::ImportError when none is registered (the
// program does not link vr_content_policy_codecs).
std::shared_ptr<const AudioCodec> default_audio_codec();

// As for images: made on first use, registered by the codec target before `main` runs.
using AudioCodecFactory = std::shared_ptr<const AudioCodec> (*)();
AudioCodecFactory register_default_audio_codec(AudioCodecFactory factory);

}  // namespace vorn_rizurodez::schema
