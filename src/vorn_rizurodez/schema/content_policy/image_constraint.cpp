/*
 * Checks image attachments against pixel or byte bounds and builds a fitted copy when they are
 * broken. Pixel checks, resizing and the pixel cap go through an ImageCodec: the one in the
 * options, else the program's default, looked up on each use. Byte checks only measure the data's
 * length. The transform takes the image from the Loader, picks an output format, and either
 * resizes it once to fit the pixel bounds or shrinks it repeatedly until its encoding fits the
 * byte cap.
 */
#include "vorn_rizurodez/schema/content_policy/image_constraint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "vorn_rizurodez/schema/content_policy/record_reading.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

// The whole part of a scaled length, never below one pixel.
std::int64_t scaled_length(std::int64_t length, double scale) {
  // The product is truncated toward zero, then raised to one: 1000 at 0.3333 gives 333, and 1 at
  // 0.4 gives 0, which becomes 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(length) * scale));
}

std::string pixel_text(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Copies the attachment with its other fields kept, so the caller's item is never changed by a
// transform.
AttachmentPtr image_with_data(const AttachmentPtr& item, std::string data) {
  auto copy = std::make_shared<Attachment>(*item);
  copy->data = std::move(data);
  return copy;
}

}  // namespace

ImageConstraint::ImageConstraint(Options options)
    : BaseConstraint(std::move(options.max_size), std::move(options.min_size), options.on_violation,
                     std::move(options.transform_func)),
      unit_(options.unit),
      max_image_pixels_(options.max_image_pixels),
      codec_(std::move(options.codec)) {
  // Runs after all members are set, because the checks read unit_ and max_image_pixels_ as well as
  // the base bounds.
  _validate_bounds();
}

ImageConstraint ImageConstraint::model_validate(const nlohmann::ordered_json& mapping) {
  using namespace content_policy_detail;
  constexpr std::string_view record = "ImageConstraint";
  require_object(mapping, record);
  Options options;
  options.unit = read_required_enum<ImageUnit>(mapping, record, "unit");
  options.min_size = read_bound(mapping, record, "min_size");
  options.max_size = read_bound(mapping, record, "max_size");
  if (auto value = read_defaulted_enum<OnViolation>(mapping, record, "on_violation")) options.on_violation = *value;
  // Reads the key only when present: an absent key keeps the default cap, while an explicit null
  // makes read_int return nullopt and lifts the cap.
  if (mapping.contains("max_image_pixels")) options.max_image_pixels = read_int(mapping, record, "max_image_pixels");
  return ImageConstraint(std::move(options));
}

std::string_view ImageConstraint::unit_value() const { return to_string(unit_); }

// A null codec_ means the default registry is asked on every call, so a program that never opens
// an image needs no codec; with none registered this throws vorn_core::ImportError.
std::shared_ptr<const ImageCodec> ImageConstraint::_codec() const { return codec_ ? codec_ : default_image_codec(); }

void ImageConstraint::_validate_bounds() const {
  if (!max_size_ && !min_size_) {
    throw RizurodezValueError("At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  }
  for (const auto* bound : {&min_size_, &max_size_}) {
    if (!*bound) continue;
    auto [width, height] = _as_pair(*bound);
    // A scalar bound is checked twice, once per axis; PixelPair{0, 10} fails with "got 0".
    for (auto member : {*width, *height}) {
      if (member < 1) {
        throw RizurodezValueError("Expected a positive int, got " + std::to_string(member) +
                                  ". Pass a positive integer and retry.");
      }
    }
  }
  if (max_image_pixels_ && *max_image_pixels_ < 1) {
    throw ValidationError("ImageConstraint", "max_image_pixels", "Input should be greater than or equal to 1");
  }
  if (unit_ == ImageUnit::BYTES) {
    auto is_pair = [](const std::optional<SizeBound>& bound) { return bound && std::holds_alternative<PixelPair>(*bound); };
    if (is_pair(min_size_) || is_pair(max_size_)) {
      throw RizurodezValueError("`min_size`/`max_size` must be a single int when `unit=BYTES`. Pass a single integer and retry.");
    }
    // Byte bounds are scalars by now, so the first member of each pair is the bound itself.
    _validate_axis_bounds(_as_pair(min_size_).first, _as_pair(max_size_).first);
    return;
  }
  // A scalar pixel bound applies to both axes, and each axis is checked on its own.
  auto [min_w, min_h] = _as_pair(min_size_);
  auto [max_w, max_h] = _as_pair(max_size_);
  _validate_axis_bounds(min_w, max_w, "width");
  _validate_axis_bounds(min_h, max_h, "height");
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> ImageConstraint::_as_pair(
    const std::optional<SizeBound>& value) {
  if (!value) return {std::nullopt, std::nullopt};
  if (const auto* pair = std::get_if<PixelPair>(&*value)) return {pair->width, pair->height};
  auto both = std::get<std::int64_t>(*value);
  // A scalar n becomes (n, n); an absent bound gives two nullopts.
  return {both, both};
}

std::int64_t ImageConstraint::_clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                          std::optional<std::int64_t> max_bound) {
  // The minimum wins when it is tested first: length 50 with min 100 gives 100.
  if (min_bound && length < *min_bound) return *min_bound;
  if (max_bound && length > *max_bound) return *max_bound;
  return length;
}

std::pair<bool, bool> ImageConstraint::_check_dimension_bounds(std::int64_t width, std::int64_t height) const {
  auto [min_w, min_h] = _as_pair(min_size_);
  auto [max_w, max_h] = _as_pair(max_size_);
  // Both flags can be true: a 600x50 image under min 100 and max 500 breaks max on width and min
  // on height.
  bool violates_max = (max_w && width > *max_w) || (max_h && height > *max_h);
  bool violates_min = (min_w && width < *min_w) || (min_h && height < *min_h);
  return {violates_max, violates_min};
}

std::tuple<bool, bool, std::string> ImageConstraint::_initial_check(const AttachmentPtr& item, Loader& loaded) const {
  if (unit_ != ImageUnit::PIXELS) return BaseConstraint::_initial_check(item, loaded);
  const ImagePtr& image = loaded.get();
  auto [violates_max, violates_min] = _check_dimension_bounds(image->width(), image->height());
  // The size text reads as "600x50".
  return {violates_max, violates_min, pixel_text(image->width(), image->height())};
}

void ImageConstraint::_post_transformation_check(const AttachmentPtr& transformed) const {
  if (unit_ != ImageUnit::PIXELS) return BaseConstraint::_post_transformation_check(transformed);
  // Reopens the transformed data through _load, so the pixel cap also applies to the result.
  ImagePtr image = _load(transformed);
  auto [violates_max, violates_min] = _check_dimension_bounds(image->width(), image->height());
  if (violates_max || violates_min) raise_still_outside(pixel_text(image->width(), image->height()));
}

void ImageConstraint::_raise_violation(const std::string& size, bool violates_max) const {
  if (unit_ != ImageUnit::PIXELS) BaseConstraint::_raise_violation(size, violates_max);
  throw RizurodezValueError("Content violates the size constraint: min_size=" + bound_text(min_size_) +
                            ", max_size=" + bound_text(max_size_) + " (" + std::string(unit_value()) +
                            "), actual size=" + size + ". Provide content within the size bounds and retry.");
}

ImagePtr ImageConstraint::_load(const AttachmentPtr& item) const {
  ImagePtr image = _codec()->open(item->data);
  // Refuse before decoding: a small file can declare a huge canvas.
  if (max_image_pixels_) {
    // The product is taken in double so that width * height cannot overflow int64; 20000x20000
    // gives 400,000,000, above the default cap, and is refused.
    const double pixels = static_cast<double>(image->width()) * static_cast<double>(image->height());
    if (pixels > static_cast<double>(*max_image_pixels_)) {
      throw RizurodezValueError("Image size (" + pixel_text(image->width(), image->height()) + ") exceeds the limit of " +
                                std::to_string(*max_image_pixels_) +
                                " pixels. Provide a smaller image, or raise `max_image_pixels`, and retry.");
    }
  }
  return image;
}

MeasuredSize ImageConstraint::_measure(const AttachmentPtr& item, Loader&) const {
  // The Loader is not used, so in bytes mode the size is known without opening the image.
  return static_cast<std::int64_t>(item->data.size());
}

AttachmentPtr ImageConstraint::_default_transform(const AttachmentPtr& item, Loader& loaded) const {
  const ImagePtr& image = loaded.get();
  std::string image_format = image->format();
  // An image made by an operation has no format; the attachment's extension is lowercased and
  // dotted ("JPG" becomes ".jpg") and looked up, with PNG as the fallback.
  if (image_format.empty()) {
    std::string key = "." + item->extension;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    image_format = _codec()->format_for_extension(key).value_or("PNG");
  }
  if (unit_ == ImageUnit::PIXELS) {
    ImagePtr resized = _resize_pixel(image);
    // _resize_pixel returns the same pointer when no scaling is needed, so the original attachment
    // is returned without re-encoding.
    if (resized == image) return item;
    return image_with_data(item, _encode_image(resized, image_format));
  }
  // With only a minimum byte size there is nothing to shrink toward, so the item is returned
  // unchanged.
  if (!max_size_) return item;
  return image_with_data(item, _resize_bytes(image, image_format, std::get<std::int64_t>(*max_size_)));
}

ImagePtr ImageConstraint::_resize_pixel(const ImagePtr& image) const {
  const std::int64_t width = image->width();
  const std::int64_t height = image->height();
  auto [min_w, min_h] = _as_pair(min_size_);
  auto [max_w, max_h] = _as_pair(max_size_);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // One uniform factor keeps the aspect ratio: scale_up is the largest factor that reaches every
  // minimum, and scale_down is the smallest that fits every maximum. For 4000x3000 under max
  // 1024x1024, scale_down is min(1, 0.256, 0.341) = 0.256, giving 1024x768.
  const double scale_up = std::max({1.0, min_w ? static_cast<double>(*min_w) / w : 1.0,
                                    min_h ? static_cast<double>(*min_h) / h : 1.0});
  const double scale_down = std::min({1.0, max_w ? static_cast<double>(*max_w) / w : 1.0,
                                      max_h ? static_cast<double>(*max_h) / h : 1.0});
  std::int64_t new_width = 0;
  std::int64_t new_height = 0;
  // When growing and shrinking are both needed, no single factor works, so each axis is clamped
  // separately and the aspect ratio changes; 600x50 under min 100 and max 500 becomes 500x100.
  if (scale_up > 1.0 && scale_down < 1.0) {
    new_width = _clamp_axis(width, min_w, max_w);
    new_height = _clamp_axis(height, min_h, max_h);
  } else if (scale_up > 1.0) {
    new_width = scaled_length(width, scale_up);
    new_height = scaled_length(height, scale_up);
  } else if (scale_down < 1.0) {
    new_width = scaled_length(width, scale_down);
    new_height = scaled_length(height, scale_down);
  } else {
    return image;
  }
  return _codec()->resize(image, new_width, new_height);
}

std::string ImageConstraint::_resize_bytes(const ImagePtr& image, const std::string& image_format,
                                           std::int64_t target_size) const {
  const auto codec = _codec();
  ImagePtr current = image;
  std::string encoded = _encode_image(current, image_format);
  for (int attempt = 0; attempt < DefaultImageCompressionConfig::MAX_BYTE_RESIZE_ATTEMPTS; ++attempt) {
    if (static_cast<std::int64_t>(encoded.size()) <= target_size) break;
    // Encoded size is treated as proportional to pixel area, hence the square root. For a target
    // of 1,000,000 and 4,000,000 encoded bytes, scale = sqrt(0.85 * 0.25) ≈ 0.461, turning
    // 4000x3000 into 1843x1382.
    const double scale = std::pow(static_cast<double>(target_size) * DefaultImageCompressionConfig::BYTE_RESIZE_SAFETY_FACTOR /
                                      static_cast<double>(encoded.size()),
                                  0.5);
    const std::int64_t new_width = scaled_length(current->width(), scale);
    const std::int64_t new_height = scaled_length(current->height(), scale);
    // Stops when rounding leaves the size unchanged, as for a 1x1 image; the returned data can
    // still exceed the target, as it also can when the attempts run out.
    if (new_width == current->width() && new_height == current->height()) break;
    current = codec->resize(current, new_width, new_height);
    encoded = _encode_image(current, image_format);
  }
  return encoded;
}

std::string ImageConstraint::_encode_image(const ImagePtr& image, const std::string& image_format) const {
  const auto codec = _codec();
  try {
    return codec->encode(image, image_format);
  } catch (const ImageModeError&) {
    // Retries with the alpha channel dropped (not composited) when the format cannot store the
    // mode, such as an RGBA image written as JPEG.
    return codec->encode(codec->to_rgb(image), image_format);
  }
}

}  // namespace vorn_rizurodez::schema
