// The libvips backend of the image constraint (target vr_content_policy_codecs). Only this
// file includes libvips. Linking the target registers the backend as the default image
// codec; libvips itself starts when a constraint first asks for the codec.

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <vips/vips8>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/content_policy/image_codec.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

// libvips is started at most once per process, even when several codecs are built at the same
// time. If the start throws, std::call_once does not mark the flag as done, so the next caller
// tries again.
void ensure_vips_started() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("vorn_rizurodez") != 0) {
      throw RizurodezRuntimeError("The image library could not start: " + std::string(vips_error_buffer()));
    }
  });
}

// The loader that read an image, as a format name ("jpegload_buffer" -> "JPEG").
std::string format_of_loader(std::string_view loader) {
  // Entries are matched by prefix, so the buffer, file and source variants of a loader give one
  // name, e.g. "pngload_buffer" -> "PNG".
  static const std::pair<std::string_view, std::string_view> formats[] = {
      {"jpegload", "JPEG"}, {"pngload", "PNG"}, {"webpload", "WEBP"}, {"gifload", "GIF"},
      {"tiffload", "TIFF"}, {"heifload", "HEIF"}, {"jp2kload", "JPEG2000"}};
  for (auto [prefix, format] : formats) {
    if (loader.starts_with(prefix)) return std::string(format);
  }
  // A loader not in the table, or no loader at all, gives an empty format name.
  return "";
}

// Format names the encoder writes, with the suffix that picks libvips' saver.
const std::map<std::string, std::string, std::less<>>& savers() {
  // std::less<> allows lookup by string_view, so encode can search with its format argument
  // without building a string.
  static const std::map<std::string, std::string, std::less<>> table{
      {"JPEG", ".jpg"}, {"PNG", ".png"}, {"WEBP", ".webp"}, {"GIF", ".gif"}, {"TIFF", ".tif"}};
  return table;
}

// The codec's image handle. Images from open carry the detected format and the shared source
// bytes. Images made by resize and to_rgb carry an empty format and no source.
class VipsImageData : public ImageData {
 public:
  // `source` keeps the encoded bytes alive: libvips reads them lazily.
  VipsImageData(vips::VImage image, std::string format, std::shared_ptr<const std::string> source)
      : image_(std::move(image)), format_(std::move(format)), source_(std::move(source)) {}

  std::int64_t width() const override { return image_.width(); }
  std::int64_t height() const override { return image_.height(); }
  std::string format() const override { return format_; }
  const vips::VImage& image() const { return image_; }

 private:
  vips::VImage image_;
  std::string format_;
  std::shared_ptr<const std::string> source_;
};

// Downcasts the generic handle. An image produced by a different codec is rejected with a value
// error.
const VipsImageData& vips_data(const ImagePtr& image) {
  const auto* data = dynamic_cast<const VipsImageData*>(image.get());
  if (data == nullptr) throw RizurodezValueError("The image was not opened by this codec. Open it with the same codec and retry.");
  return *data;
}

class VipsImageCodec : public ImageCodec {
 public:
  VipsImageCodec() { ensure_vips_started(); }

  ImagePtr open(std::string_view bytes) const override {
    // The bytes are copied into a shared string that the returned image owns, because the caller's
    // view may end while libvips still reads lazily.
    auto source = std::make_shared<const std::string>(bytes);
    try {
      // The empty option string leaves the choice of loader to libvips, which picks it from the
      // content.
      vips::VImage image = vips::VImage::new_from_buffer(source->data(), source->size(), "");
      std::string loader;
      // get_typeof returns 0 when the image has no "vips-loader" field. The loader then stays
      // empty and the format becomes "".
      if (image.get_typeof("vips-loader") != 0) loader = image.get_string("vips-loader");
      return std::make_shared<VipsImageData>(std::move(image), format_of_loader(loader), std::move(source));
    } catch (const vips::VError&) {
      // Clears libvips' error buffer so this message does not show up in a later error.
      vips_error_clear();
      throw RizurodezValueError("The data could not be read as an image. Provide a supported image and retry.");
    }
  }

  ImagePtr resize(const ImagePtr& image, std::int64_t width, std::int64_t height) const override {
    const auto& source = vips_data(image);
    const vips::VImage& in = source.image();
    // Separate horizontal and vertical factors allow the aspect ratio to change. For example,
    // 800x600 to 400x400 gives hscale 0.5 and vscale about 0.667.
    const double hscale = static_cast<double>(width) / in.width();
    const double vscale = static_cast<double>(height) / in.height();
    try {
      vips::VImage out =
          in.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
      // The scale is rounded inside libvips; settle any one-pixel drift to the exact size.
      if (out.width() != width || out.height() != height) {
        // Embedding at the origin with the target size pads (repeating edge pixels) or crops to
        // the exact size requested. For example, a 401x400 result becomes 400x400.
        out = out.embed(0, 0, static_cast<int>(width), static_cast<int>(height),
                        vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
      }
      return std::make_shared<VipsImageData>(std::move(out), "", nullptr);
    } catch (const vips::VError& error) {
      vips_error_clear();
      throw RizurodezRuntimeError(std::string("The image could not be resized: ") + error.what());
    }
  }

  // With an alpha band, only the first bands-1 bands are kept. A result with one band (grey) is
  // then converted to three-band sRGB, so grey+alpha ends as plain RGB.
  ImagePtr to_rgb(const ImagePtr& image) const override {
    const vips::VImage& in = vips_data(image).image();
    vips::VImage out = in;
    if (in.has_alpha()) out = in.extract_band(0, vips::VImage::option()->set("n", in.bands() - 1));
    if (out.bands() == 1) out = out.colourspace(VIPS_INTERPRETATION_sRGB);
    return std::make_shared<VipsImageData>(std::move(out), "", nullptr);
  }

  // The format lookup is exact and case-sensitive, so "jpeg" is rejected while "JPEG" is accepted.
  std::string encode(const ImagePtr& image, std::string_view format) const override {
    auto saver = savers().find(format);
    if (saver == savers().end()) {
      throw RizurodezValueError("Images cannot be encoded as '" + std::string(format) +
                                "'. Use JPEG, PNG, WEBP, GIF or TIFF and retry.");
    }
    try {
      void* buffer = nullptr;
      size_t size = 0;
      // The suffix picks libvips' saver, e.g. ".png" selects the PNG saver. The buffer libvips
      // returns is allocated by GLib, so it is copied into a std::string and released with g_free.
      vips_data(image).image().write_to_buffer(saver->second.c_str(), &buffer, &size);
      std::string encoded(static_cast<const char*>(buffer), size);
      g_free(buffer);
      return encoded;
    } catch (const vips::VError& error) {
      vips_error_clear();
      throw RizurodezRuntimeError(std::string("The image could not be encoded: ") + error.what());
    }
  }

  // Keys include the leading dot and are case-sensitive, so ".JPG" or "jpg" gives nullopt.
  std::optional<std::string> format_for_extension(std::string_view extension) const override {
    static const std::map<std::string, std::string, std::less<>> table{
        {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".jpe", "JPEG"}, {".jfif", "JPEG"}, {".png", "PNG"},
        {".apng", "PNG"}, {".webp", "WEBP"}, {".gif", "GIF"},  {".tif", "TIFF"},  {".tiff", "TIFF"}};
    auto found = table.find(extension);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }
};

// One codec instance serves the whole process. Building it the first time this function runs is
// what starts libvips.
std::shared_ptr<const ImageCodec> vips_image_codec() {
  static const std::shared_ptr<const ImageCodec> codec = std::make_shared<VipsImageCodec>();
  return codec;
}

// Nothing names this file's symbols: the target is linked whole, so this runs in every
// program that links it.
[[maybe_unused]] const bool is_vips_codec_registered = (register_default_image_codec(&vips_image_codec), true);

}  // namespace

}  // namespace vorn_rizurodez::schema
