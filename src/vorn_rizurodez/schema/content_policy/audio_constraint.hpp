#pragma once
// Bounds audio attachments by playing time in seconds or by encoded bytes; cuts a too-long
// audio at one side, or re-encodes it once at a bitrate computed from the byte limit.
//
//   AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 30});
//   AttachmentPtr short_clip = clip.enforce(recording);   // first 30 s, same container
//   AudioConstraint cap({.unit = AudioUnit::BYTES, .max_size = 1'000'000});
//
// The container is named by the attachment's extension when that names one ("mp3", or an
// alias such as "oga"), else by its MIME type in any letter case ("audio/mpeg" -> mp3,
// "audio/x-wav" -> wav, "audio/mp4" -> m4a). Only the containers of AUDIO_CONTAINER_ALLOW_LIST
// are ever decoded.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/content_policy/audio_codec.hpp"
#include "vorn_rizurodez/schema/content_policy/constraint.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::schema {

VORN_STRING_ENUM(AudioUnit, (SECONDS, "seconds"), (BYTES, "bytes"))

struct DefaultAudioCompressionConfig {
  static constexpr std::int64_t MIN_BITRATE_KBPS = 8;
  static constexpr std::int64_t MAX_BITRATE_KBPS = 320;
  static constexpr double SAFETY_MARGIN = 0.9;
};

// The containers audio attachments may be decoded from.
inline constexpr std::array<std::string_view, 9> AUDIO_CONTAINER_ALLOW_LIST{"wav", "mp3", "ogg",  "opus", "flac",
                                                                           "aac", "m4a", "mp4", "webm"};

class AudioConstraint : public BaseConstraint<AttachmentPtr, AudioPtr> {
 public:
  struct Options {
    AudioUnit unit = AudioUnit::SECONDS;
    std::optional<std::int64_t> max_size;
    std::optional<std::int64_t> min_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
    std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
    // nullptr: the program's default codec (FFmpeg, with vr_content_policy_codecs linked),
    // looked up only when audio has to be decoded or encoded.
    std::shared_ptr<const AudioCodec> codec;
  };

  explicit AudioConstraint(Options options);
  // From a configuration mapping: "unit" (required), "max_size", "min_size", "on_violation",
  // "truncate_side".
  static AudioConstraint model_validate(const nlohmann::ordered_json& mapping);

  AudioUnit unit() const { return unit_; }
  std::optional<TruncateSide> truncate_side() const { return truncate_side_; }

  std::string_view unit_value() const override;
  std::string_view class_name() const override { return "AudioConstraint"; }

  // The container to decode and encode, lower case; when neither the extension nor the MIME
  // type names one, the extension (else the MIME subtype) as given, for the refusal to quote.
  static std::string _resolve_audio_format(const Attachment& item);
  // Refuses a container outside the allow list, then one the codec lacks a part for.
  void _check_codec_available(std::string_view audio_format) const;
  // The audio cut at the constraint's side to at most `max_ms` and encoded again; where the
  // encoding plays longer than what was kept, the cut is shortened and encoded anew, a few
  // times at most. The caller's check of the result refuses a clip that still does not fit.
  std::string _cut_to_duration(const AudioPtr& audio, const std::string& audio_format, std::int64_t max_ms) const;
  static std::int64_t _calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms);
  std::string _resize_bytes(const AudioPtr& audio, const std::string& audio_format, std::int64_t max_bytes) const;

 protected:
  AudioPtr _load(const AttachmentPtr& item) const override;
  MeasuredSize _measure(const AttachmentPtr& item, Loader& loaded) const override;
  AttachmentPtr _default_transform(const AttachmentPtr& item, Loader& loaded) const override;

 private:
  // The codec of the options, else the default one.
  std::shared_ptr<const AudioCodec> _codec() const;

  AudioUnit unit_;
  std::optional<TruncateSide> truncate_side_;
  std::shared_ptr<const AudioCodec> codec_;
};

}  // namespace vorn_rizurodez::schema
