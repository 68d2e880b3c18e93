#pragma once
// Bounds image attachments in pixels per axis or in encoded bytes, and resizes or shrinks
// an image that breaks its bounds, encoding it again in its own format.
//
//   ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 1024}});
//   AttachmentPtr fitted = fit.enforce(photo);    // a copy with new data, or `photo` itself
//   ImageConstraint cap({.unit = ImageUnit::BYTES, .max_size = 5'000'000});
//
// Pixel bounds are one integer for both axes or a (width, height) pair; byte bounds are
// single integers compared with the length of the attachment's data, without opening it.
// An image whose header declares more than `max_image_pixels` pixels is refused before
// any pixel is decoded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/content_policy/constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/image_codec.hpp"

namespace vorn_rizurodez::schema {

// Enumeration for image constraint units.
VORN_STRING_ENUM(ImageUnit, (PIXELS, "pixels"), (BYTES, "bytes"))

// Default configuration for image compression.
struct DefaultImageCompressionConfig {
  static constexpr double BYTE_RESIZE_SAFETY_FACTOR = 0.85;
  static constexpr int MAX_BYTE_RESIZE_ATTEMPTS = 5;
};

// The most pixels an image header may declare before the image is refused unopened.
inline constexpr std::int64_t DEFAULT_MAX_IMAGE_PIXELS = 178'956'970;

// Constraint config for image content.
class ImageConstraint : public BaseConstraint<AttachmentPtr, ImagePtr> {
 public:
  struct Options {
    ImageUnit unit = ImageUnit::PIXELS;
    std::optional<SizeBound> min_size;
    std::optional<SizeBound> max_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
    // nullopt lifts the cap.
    std::optional<std::int64_t> max_image_pixels = DEFAULT_MAX_IMAGE_PIXELS;
    // nullptr: the program's default codec (libvips, with vr_content_policy_codecs linked),
    // looked up only when an image has to be opened.
    std::shared_ptr<const ImageCodec> codec;
  };

  explicit ImageConstraint(Options options);
  // From a configuration mapping: "unit" (required), "min_size", "max_size" (an integer or a
  // list of two), "on_violation", "max_image_pixels".
  static ImageConstraint model_validate(const nlohmann::ordered_json& mapping);

  ImageUnit unit() const { return unit_; }
  std::optional<std::int64_t> max_image_pixels() const { return max_image_pixels_; }

  std::string_view unit_value() const override;
  std::string_view class_name() const override { return "ImageConstraint"; }

  static std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> _as_pair(
      const std::optional<SizeBound>& value);
  static std::int64_t _clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                  std::optional<std::int64_t> max_bound);
  std::pair<bool, bool> _check_dimension_bounds(std::int64_t width, std::int64_t height) const;
  ImagePtr _resize_pixel(const ImagePtr& image) const;
  std::string _resize_bytes(const ImagePtr& image, const std::string& image_format, std::int64_t target_size) const;
  std::string _encode_image(const ImagePtr& image, const std::string& image_format) const;

 protected:
  std::tuple<bool, bool, std::string> _initial_check(const AttachmentPtr& item, Loader& loaded) const override;
  void _post_transformation_check(const AttachmentPtr& transformed) const override;
  [[noreturn]] void _raise_violation(const std::string& size, bool violates_max) const override;
  ImagePtr _load(const AttachmentPtr& item) const override;
  MeasuredSize _measure(const AttachmentPtr& item, Loader& loaded) const override;
  AttachmentPtr _default_transform(const AttachmentPtr& item, Loader& loaded) const override;

 private:
  void _validate_bounds() const;
  // The codec of the options, else the default one.
  std::shared_ptr<const ImageCodec> _codec() const;

  ImageUnit unit_;
  std::optional<std::int64_t> max_image_pixels_;
  std::shared_ptr<const ImageCodec> codec_;
};

}  // namespace vorn_rizurodez::schema
