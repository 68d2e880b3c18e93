/*
 * Checks audio attachments against size bounds and brings a too-long one within `max_size`. Each
 * step first settles a lower-case container name from the attachment's extension or MIME type,
 * then refuses any container outside AUDIO_CONTAINER_ALLOW_LIST and any the codec lacks a part
 * for, and only then decodes. Measuring uses the decoded duration for SECONDS and the raw byte
 * count for BYTES. Transforming either cuts at `truncate_side_` and encodes again, retrying while
 * the encoding plays too long, or encodes once at a bitrate derived from the byte limit. Every
 * codec call goes through `_codec()`, so a constraint with no injected codec needs the default
 * registered only once audio is actually processed.
 */
#include "vorn_rizurodez/schema/content_policy/audio_constraint.hpp"

#include <algorithm>

#include "pystyle/text.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/schema/content_policy/record_reading.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

// Copies the whole attachment so the caller's item stays unchanged; only the bytes are replaced,
// and the extension and MIME type carry over.
AttachmentPtr audio_with_data(const AttachmentPtr& item, std::string data) {
  auto copy = std::make_shared<Attachment>(*item);
  copy->data = std::move(data);
  return copy;
}

// An allow-listed container, or another extension files of one commonly carry.
std::optional<std::string_view> container_of_extension(std::string_view extension) {
  // A name already on the allow list is returned as is; only other names go through the alias
  // table below.
  if (std::find(AUDIO_CONTAINER_ALLOW_LIST.begin(), AUDIO_CONTAINER_ALLOW_LIST.end(), extension) !=
      AUDIO_CONTAINER_ALLOW_LIST.end()) {
    return extension;
  }
  static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
      {"wave", "wav"}, {"mpga", "mp3"}, {"oga", "ogg"}, {"adts", "aac"}, {"weba", "webm"}};
  for (auto [alias, container] : aliases) {
    if (alias == extension) return container;
  }
  return std::nullopt;
}

// The MIME types senders and detectors give each allow-listed container (lower case, no
// parameters). An audio-only MPEG-4 file is an M4A.
std::optional<std::string_view> container_of_mime_type(std::string_view mime_type) {
  // Matching is exact, so the caller must lower-case the type and remove its parameters before the
  // lookup.
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"audio/wav", "wav"},        {"audio/x-wav", "wav"},         {"audio/wave", "wav"},
      {"audio/vnd.wave", "wav"},   {"audio/x-pn-wav", "wav"},      {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},        {"audio/mpeg3", "mp3"},         {"audio/x-mpeg", "mp3"},
      {"audio/x-mp3", "mp3"},      {"audio/x-mpeg-3", "mp3"},      {"audio/mpg", "mp3"},
      {"audio/ogg", "ogg"},        {"audio/vorbis", "ogg"},        {"audio/x-vorbis+ogg", "ogg"},
      {"audio/opus", "opus"},      {"audio/flac", "flac"},         {"audio/x-flac", "flac"},
      {"audio/aac", "aac"},        {"audio/x-aac", "aac"},         {"audio/aacp", "aac"},
      {"audio/x-hx-aac-adts", "aac"}, {"audio/mp4", "m4a"},        {"audio/x-m4a", "m4a"},
      {"audio/m4a", "m4a"},        {"audio/webm", "webm"}};
  for (auto [type, container] : types) {
    if (type == mime_type) return container;
  }
  return std::nullopt;
}

}  // namespace

// Only integer bounds reach the base, so the `std::get<std::int64_t>` on `max_size_` in the
// transform cannot meet a pixel pair.
AudioConstraint::AudioConstraint(Options options)
    : BaseConstraint(options.max_size ? std::optional<SizeBound>(*options.max_size) : std::nullopt,
                     options.min_size ? std::optional<SizeBound>(*options.min_size) : std::nullopt,
                     options.on_violation, std::move(options.transform_func)),
      unit_(options.unit),
      truncate_side_(options.truncate_side),
      codec_(std::move(options.codec)) {
  validate_scalar_bounds();
}

AudioConstraint AudioConstraint::model_validate(const nlohmann::ordered_json& mapping) {
  using namespace content_policy_detail;
  constexpr std::string_view record = "AudioConstraint";
  require_object(mapping, record);
  Options options;
  options.unit = read_required_enum<AudioUnit>(mapping, record, "unit");
  options.max_size = read_int(mapping, record, "max_size");
  options.min_size = read_int(mapping, record, "min_size");
  if (auto value = read_defaulted_enum<OnViolation>(mapping, record, "on_violation")) options.on_violation = *value;
  // The key is read only when present, so an absent "truncate_side" keeps the Options default
  // RIGHT rather than becoming empty.
  if (mapping.contains("truncate_side")) options.truncate_side = read_enum<TruncateSide>(mapping, record, "truncate_side");
  return AudioConstraint(std::move(options));
}

std::string_view AudioConstraint::unit_value() const { return to_string(unit_); }

// No codec is cached: the default is looked up on every call and throws ImportError when none is
// registered.
std::shared_ptr<const AudioCodec> AudioConstraint::_codec() const { return codec_ ? codec_ : default_audio_codec(); }

// Examples: extension ".OGA" gives "oga" and then "ogg"; no extension with "Audio/OGG;
// codecs=opus" gives "ogg"; extension "xyz" with an unknown type gives "xyz"; no extension with
// "audio/x-foo" gives "x-foo".
std::string AudioConstraint::_resolve_audio_format(const Attachment& item) {
  const std::string extension = pystyle::lower(pystyle::lstrip(item.extension, "."));
  if (auto container = container_of_extension(extension)) return std::string(*container);
  // "audio/ogg; codecs=opus" names its container before the parameters.
  const std::string mime_type =
      pystyle::lower(pystyle::strip(std::string_view(item.mime_type).substr(0, item.mime_type.find(';'))));
  if (auto container = container_of_mime_type(mime_type)) return std::string(*container);
  if (!extension.empty()) return extension;
  const auto slash = mime_type.rfind('/');
  return slash == std::string::npos ? mime_type : mime_type.substr(slash + 1);
}

// The allow-list test comes first, so a container outside it is refused without ever consulting
// the codec.
void AudioConstraint::_check_codec_available(std::string_view audio_format) const {
  // Decoding outside the allow-list is refused whatever the codec could read.
  if (std::find(AUDIO_CONTAINER_ALLOW_LIST.begin(), AUDIO_CONTAINER_ALLOW_LIST.end(), audio_format) ==
      AUDIO_CONTAINER_ALLOW_LIST.end()) {
    throw RizurodezValueError("The audio format '" + std::string(audio_format) +
                              "' is not supported. Provide audio as wav, mp3, ogg, opus, flac, aac, m4a, mp4 or webm "
                              "and retry.");
  }
  const auto codec = _codec();
  if (auto missing = codec->missing_codec(audio_format)) {
    throw RizurodezValueError("Processing '" + std::string(audio_format) + "' audio needs the " + *missing +
                              ", which the audio codec in use does not provide. Provide the audio in another format, "
                              "or install FFmpeg libraries built with it, and retry.");
  }
}

// The format check runs before decoding, so no bytes of a refused container ever reach the
// decoder.
AudioPtr AudioConstraint::_load(const AttachmentPtr& item) const {
  std::string audio_format = _resolve_audio_format(*item);
  _check_codec_available(audio_format);
  const auto codec = _codec();
  return codec->decode(item->data, audio_format);
}

// For BYTES the decoded audio is never requested here, so measuring by bytes needs no codec; for
// SECONDS, 12500 ms gives 12.5.
MeasuredSize AudioConstraint::_measure(const AttachmentPtr& item, Loader& loaded) const {
  if (unit_ == AudioUnit::SECONDS) {
    return static_cast<double>(loaded.get()->duration_ms()) / static_cast<double>(vorn_rizurodez::SECONDS_TO_MILLISECONDS);
  }
  return static_cast<std::int64_t>(item->data.size());
}

AttachmentPtr AudioConstraint::_default_transform(const AttachmentPtr& item, Loader& loaded) const {
  // Only `max_size` drives this transform: content that is merely below `min_size` comes back
  // unchanged.
  if (!max_size_) return item;
  const AudioPtr& audio = loaded.get();
  const std::string audio_format = _resolve_audio_format(*item);
  const auto limit = std::get<std::int64_t>(*max_size_);
  if (unit_ == AudioUnit::SECONDS) {
    // The limit is in whole seconds, so a limit of 30 becomes a cut at 30000 ms.
    return audio_with_data(item, _cut_to_duration(audio, audio_format, limit * vorn_rizurodez::SECONDS_TO_MILLISECONDS));
  }
  return audio_with_data(item, _resize_bytes(audio, audio_format, limit));
}

std::string AudioConstraint::_cut_to_duration(const AudioPtr& audio, const std::string& audio_format,
                                              std::int64_t max_ms) const {
  // Each try shortens by the last overshoot, doubled every time, because an encoder that
  // rounds up to whole frames may give back the same length for a slightly shorter cut.
  constexpr int max_attempts = 8;
  const auto codec = _codec();
  const std::int64_t duration = audio->duration_ms();
  std::int64_t kept_ms = max_ms;
  std::int64_t step_factor = 1;
  std::string encoded;
  // Worked case with `max_ms` 10000: if the first encoding plays 10026 ms, the overshoot is 26 and
  // 9974 ms are kept; if that plays 10005 ms, the next cut removes 5 × 2 = 10 ms and keeps 9964
  // ms.
  for (int attempt = 1;; ++attempt) {
    // LEFT keeps the end of the audio; RIGHT or an absent side keeps the beginning.
    AudioPtr kept = truncate_side_ == TruncateSide::LEFT
                        ? codec->slice(audio, std::max<std::int64_t>(0, duration - kept_ms), duration)
                        : codec->slice(audio, 0, kept_ms);
    encoded = codec->encode(kept, audio_format, std::nullopt);
    // The eighth encoding is returned unchecked; the caller's size check decides whether it fits.
    if (attempt == max_attempts) break;
    // A container that cannot record the encoder's priming and padding (ADTS) plays longer
    // than what was kept.
    const std::int64_t overshoot_ms = codec->decode(encoded, audio_format)->duration_ms() - max_ms;
    if (overshoot_ms <= 0) break;
    kept_ms -= overshoot_ms * step_factor;
    step_factor *= 2;
    // A cut shrunk to nothing stops the loop, and the last encoding is returned for the caller to
    // judge.
    if (kept_ms <= 0) break;
  }
  return encoded;
}

// Bits available per second of audio, in kbit/s, times SAFETY_MARGIN (0.9), truncated toward zero;
// the caller guarantees a non-zero duration.
std::int64_t AudioConstraint::_calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms) {
  const double duration_seconds =
      static_cast<double>(duration_ms) / static_cast<double>(vorn_rizurodez::SECONDS_TO_MILLISECONDS);
  const double bits = static_cast<double>(max_bytes * vorn_rizurodez::BITS_PER_BYTE);
  return static_cast<std::int64_t>(bits / duration_seconds / static_cast<double>(vorn_rizurodez::BITS_PER_KBIT) *
                                   DefaultAudioCompressionConfig::SAFETY_MARGIN);
}

std::string AudioConstraint::_resize_bytes(const AudioPtr& audio, const std::string& audio_format,
                                           std::int64_t max_bytes) const {
  // Zero duration would make the bitrate calculation divide by zero.
  if (audio->duration_ms() == 0) {
    throw RizurodezValueError(
        "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and retry.");
  }
  std::int64_t target_bitrate_kbps = _calculate_target_bitrate_kbps(max_bytes, audio->duration_ms());
  // A limit demanding less than MIN_BITRATE_KBPS (8) is refused before encoding; a generous limit
  // is capped at MAX_BITRATE_KBPS (320) instead.
  if (target_bitrate_kbps < DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) {
    throw RizurodezValueError("The byte limit of " + std::to_string(max_bytes) +
                              " bytes requires a bitrate below the supported minimum of " +
                              std::to_string(DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) +
                              "kbps for this audio's duration. Raise the byte limit and retry.");
  }
  target_bitrate_kbps = std::min(target_bitrate_kbps, DefaultAudioCompressionConfig::MAX_BITRATE_KBPS);
  const auto codec = _codec();
  std::string encoded;
  try {
    encoded = codec->encode(audio, audio_format, target_bitrate_kbps);
  } catch (const AudioEncodeError&) {
    throw RizurodezValueError("The format '" + audio_format + "' does not support bitrate '" +
                              std::to_string(target_bitrate_kbps) + "k' and cannot be compressed to " +
                              std::to_string(max_bytes) + " bytes. Raise the byte limit and retry.");
  }
  // Encoding happens once, with no retry at a lower bitrate: a result still over the limit is
  // refused.
  if (static_cast<std::int64_t>(encoded.size()) > max_bytes) {
    throw RizurodezValueError("The audio could not be reduced below " + std::to_string(max_bytes) +
                              " bytes. Raise the byte limit or provide shorter audio and retry.");
  }
  return encoded;
}

}  // namespace vorn_rizurodez::schema
