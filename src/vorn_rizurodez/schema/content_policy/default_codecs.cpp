// Where the constraints find their default codecs. The content policy links neither libvips
// nor FFmpeg: the backends are in vr_content_policy_codecs, which registers them here from
// static initialisers, so that a program that never processes images or audio maps neither.

#include <atomic>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/content_policy/audio_codec.hpp"
#include "vorn_rizurodez/schema/content_policy/image_codec.hpp"

namespace vorn_rizurodez::schema {

namespace {

// Constant-initialised: ready before any static initialiser of another file registers.
constinit std::atomic<ImageCodecFactory> registered_image_codec{nullptr};
constinit std::atomic<AudioCodecFactory> registered_audio_codec{nullptr};

[[noreturn]] void raise_codec_not_linked(std::string_view media, std::string_view kind, std::string_view library) {
  throw vorn_core::ImportError("Processing " + std::string(media) + " needs " + std::string(kind) +
                                   " codec, and none is linked into this program. Link the target "
                                   "vr_content_policy_codecs (" +
                                   std::string(library) + ") or give the constraint a codec, and retry.",
                               nlohmann::ordered_json{{"packages", nlohmann::ordered_json::array({library})},
                                                      {"link_target", "vr_content_policy_codecs"}});
}

}  // namespace

ImageCodecFactory register_default_image_codec(ImageCodecFactory factory) {
  return registered_image_codec.exchange(factory);
}

AudioCodecFactory register_default_audio_codec(AudioCodecFactory factory) {
  return registered_audio_codec.exchange(factory);
}

std::shared_ptr<const ImageCodec> default_image_codec() {
  ImageCodecFactory factory = registered_image_codec.load();
  if (factory == nullptr) raise_codec_not_linked("images", "an image", "libvips");
  return factory();
}

std::shared_ptr<const AudioCodec> default_audio_codec() {
  AudioCodecFactory factory = registered_audio_codec.load();
  if (factory == nullptr) raise_codec_not_linked("audio", "an audio", "FFmpeg");
  return factory();
}

}  // namespace vorn_rizurodez::schema
