#pragma once
// An image codec without pixels, for checking the image constraint's arithmetic exactly and
// for running it where no real codec is linked. Its "images" are short texts that carry
// their size, format and alpha flag; it records every resize, encode and RGB conversion.
//
//   auto codec = std::make_shared<vorn_test::ScriptedCodec>();
//   ImageConstraint fit({.max_size = 100, .codec = codec});
//   fit.enforce(attachment_of(vorn_test::ScriptedCodec::image(400, 200)));
//   codec->resizes;   // {{100, 50}}

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/content_policy/image_codec.hpp"

namespace vorn_test {

struct ScriptedImage : vorn_rizurodez::schema::ImageData {
  ScriptedImage(std::int64_t w, std::int64_t h, std::string f, bool alpha) : w(w), h(h), f(std::move(f)), alpha(alpha) {}
  std::int64_t width() const override { return w; }
  std::int64_t height() const override { return h; }
  std::string format() const override { return f; }
  std::int64_t w, h;
  std::string f;
  bool alpha;
};

// "IMG w h format alpha;" followed by padding: the encoded length is
// overhead + bytes_per_pixel * width * height.
class ScriptedCodec : public vorn_rizurodez::schema::ImageCodec {
 public:
  using ImagePtr = vorn_rizurodez::schema::ImagePtr;

  double bytes_per_pixel = 1.0;
  std::int64_t overhead = 0;
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> resizes;
  mutable std::vector<std::string> encodes;
  mutable int rgb_conversions = 0;

  static std::string image(std::int64_t w, std::int64_t h, std::string format = "PNG", bool alpha = false,
                           std::size_t length = 0) {
    std::string text = "IMG " + std::to_string(w) + " " + std::to_string(h) + " " +
                       (format.empty() ? "-" : format) + " " + (alpha ? "1" : "0") + ";";
    if (text.size() < length) text.resize(length, '.');
    return text;
  }

  ImagePtr open(std::string_view bytes) const override {
    if (!bytes.starts_with("IMG ")) throw vorn_rizurodez::exceptions::RizurodezValueError("not an image");
    std::string head(bytes.substr(4, bytes.find(';') - 4));
    std::int64_t w = 0, h = 0;
    char format[16] = {};
    int alpha = 0;
    std::sscanf(head.c_str(), "%ld %ld %15s %d", &w, &h, format, &alpha);
    return std::make_shared<ScriptedImage>(w, h, std::string(format) == "-" ? "" : format, alpha != 0);
  }
  ImagePtr resize(const ImagePtr& image, std::int64_t w, std::int64_t h) const override {
    resizes.emplace_back(w, h);
    auto alpha = static_cast<const ScriptedImage&>(*image).alpha;
    return std::make_shared<ScriptedImage>(w, h, "", alpha);
  }
  ImagePtr to_rgb(const ImagePtr& image) const override {
    ++rgb_conversions;
    return std::make_shared<ScriptedImage>(image->width(), image->height(), "", false);
  }
  std::string encode(const ImagePtr& image, std::string_view format) const override {
    encodes.emplace_back(format);
    if (format == "JPEG" && static_cast<const ScriptedImage&>(*image).alpha) {
      throw vorn_rizurodez::schema::ImageModeError("cannot write mode RGBA as JPEG");
    }
    auto length = static_cast<std::size_t>(overhead + static_cast<std::int64_t>(bytes_per_pixel *
                                                                                static_cast<double>(image->width() * image->height())));
    return ScriptedCodec::image(image->width(), image->height(), std::string(format), false, length);
  }
  std::optional<std::string> format_for_extension(std::string_view extension) const override {
    if (extension == ".jpg") return "JPEG";
    return std::nullopt;
  }
};

}  // namespace vorn_test
