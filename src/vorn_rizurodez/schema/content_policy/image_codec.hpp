#pragma once
// The imaging operations the image constraint needs, behind an interface so that the
// library's own backend (libvips) stays out of every header and out of every program that
// does not process images, and tests can count and shape what the constraint asks for.
//
//   auto codec = default_image_codec();          // needs the target vr_content_policy_codecs
//   ImagePtr image = codec->open(bytes);         // reads the header only
//   image->width(); image->format();              // 4000, "JPEG"
//   std::string png = codec->encode(codec->resize(image, 1024, 768), "PNG");
//
// The libvips backend lives in its own target, vr_content_policy_codecs: a program that
// links it has it registered as the default codec before `main` runs; a program that does
// not maps no imaging library, and a constraint that has to open an image there without a
// codec of its own raises vorn_core::ImportError naming that target.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn_rizurodez::schema {

// An opened image. Pixels may be decoded only when an operation needs them.
class ImageData {
 public:
  virtual ~ImageData() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // The format detected when opening ("JPEG", "PNG", "WEBP", "GIF", "TIFF"); empty for an
  // image made by an operation.
  virtual std::string format() const = 0;
};
using ImagePtr = std::shared_ptr<const ImageData>;

// Raised by `encode` when the format cannot store the image's mode (an alpha channel as JPEG).
class ImageModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // Throws RizurodezValueError when the bytes are not an image the codec reads.
  virtual ImagePtr open(std::string_view bytes) const = 0;
  // A new image of exactly `width` x `height`, resampled with a Lanczos filter.
  virtual ImagePtr resize(const ImagePtr& image, std::int64_t width, std::int64_t height) const = 0;
  // The image without its alpha channel (dropped, not composited).
  virtual ImagePtr to_rgb(const ImagePtr& image) const = 0;
  // Encodes with the format's default settings. Throws ImageModeError when the format cannot
  // store the image's mode, RizurodezValueError for a format it cannot write.
  virtual std::string encode(const ImagePtr& image, std::string_view format) const = 0;
  // The format name registered for a file extension given with its dot (".jpg" -> "JPEG").
  virtual std::optional<std::string> format_for_extension(std::string_view extension) const = 0;
};

// The registered default codec, shared by every constraint that names no codec of its own.
// Throws vorn_core::ImportError when none is registered (the program does not link
// vr_content_policy_codecs).
std::shared_ptr<const ImageCodec> default_image_codec();

// Makes the default codec on its first call and returns the same one afterwards; called on
// each use, so a backend starts only when a constraint first needs it.
using ImageCodecFactory = std::shared_ptr<const ImageCodec> (*)();
// Makes `factory` the default (nullptr: none) and returns the one it replaces. The codec
// target registers libvips from a static initialiser; safe to call from any static
// initialiser, since the registry needs no dynamic initialisation of its own.
ImageCodecFactory register_default_image_codec(ImageCodecFactory factory);

}  // namespace vorn_rizurodez::schema
