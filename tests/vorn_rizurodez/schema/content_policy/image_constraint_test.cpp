// Image bounds, the resize rules and the byte-target loop. A scripted codec makes the
// arithmetic exact (encoded length is a function of the pixel count); a few cases run
// through the libvips backend on images made here.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "vorn_rizurodez/schema/content_policy/image_constraint.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"
#include "support/error_message.hpp"
#include "support/scripted_image_codec.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;

using Json = nlohmann::ordered_json;
using vorn_test::ScriptedCodec;

AttachmentPtr image_attachment(std::string data, std::string extension = "png") {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::move(data), .filename = "picture." + extension, .mime_type = "image/png", .extension = extension});
}

const std::string kPositive = ". Pass a positive integer and retry.";

// Cases are listed in the order the checks run, so each message shows which check fires first:
// min_size is checked before max_size (the fifth case reports the 0 in min_size, not the -1), and
// positivity is checked before the single-int rule for BYTES (the eighth case reports the 0, not
// the pair).
TEST(ImageConstraintBounds, ValidationMessagesInOrder) {
  using O = ImageConstraint::Options;
  struct Case {
    O options;
    std::string message;
  };
  const std::string bounds_tail = ". Set min_size to a value no greater than max_size and retry.";
  const Case cases[] = {
      {O{.unit = ImageUnit::PIXELS}, "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry."},
      {O{.unit = ImageUnit::PIXELS, .min_size = 0}, "Expected a positive int, got 0" + kPositive},
      {O{.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 0}}, "Expected a positive int, got 0" + kPositive},
      {O{.unit = ImageUnit::PIXELS, .max_size = -3}, "Expected a positive int, got -3" + kPositive},
      {O{.unit = ImageUnit::PIXELS, .min_size = PixelPair{0, 10}, .max_size = -1}, "Expected a positive int, got 0" + kPositive},
      {O{.unit = ImageUnit::BYTES, .max_size = PixelPair{100, 100}},
       "`min_size`/`max_size` must be a single int when `unit=BYTES`. Pass a single integer and retry."},
      {O{.unit = ImageUnit::BYTES, .max_size = PixelPair{0, 100}}, "Expected a positive int, got 0" + kPositive},
      {O{.unit = ImageUnit::PIXELS, .min_size = 600, .max_size = PixelPair{500, 800}},
       "min_size width (600) cannot be greater than max_size width (500)" + bounds_tail},
      {O{.unit = ImageUnit::PIXELS, .min_size = PixelPair{100, 900}, .max_size = PixelPair{1000, 800}},
       "min_size height (900) cannot be greater than max_size height (800)" + bounds_tail},
      {O{.unit = ImageUnit::BYTES, .min_size = 600, .max_size = 500},
       "min_size (600) cannot be greater than max_size (500)" + bounds_tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { ImageConstraint{c.options}; }), c.message);
  }
  // A valid pair bound is stored as given, not collapsed or reordered.
  ImageConstraint pair({.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 768}});
  EXPECT_EQ(pair.max_size(), std::optional<SizeBound>(PixelPair{1024, 768}));
  // A mapping with only max_size and no unit is rejected, and so is a max_size with three numbers,
  // since a pixel pair has exactly two.
  EXPECT_THROW(ImageConstraint::model_validate({{"max_size", 5}}), ValidationError);
  EXPECT_THROW(ImageConstraint::model_validate({{"unit", "pixels"}, {"max_size", {1, 2, 3}}}), ValidationError);
}

TEST(ImageConstraintChecks, PixelAndByteViolationMessages) {
  auto codec = std::make_shared<ScriptedCodec>();
  ImageConstraint both({.unit = ImageUnit::PIXELS, .min_size = PixelPair{100, 100}, .max_size = PixelPair{1000, 1000},
                        .on_violation = OnViolation::RAISE, .codec = codec});
  // 2000x50 breaks the width maximum and the height minimum at once; the message reports both
  // configured bounds and the measured size rather than the one axis that failed.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { both.enforce(image_attachment(ScriptedCodec::image(2000, 50))); }),
            "Content violates the size constraint: min_size=(100, 100), max_size=(1000, 1000) (pixels), actual "
            "size=2000x50. Provide content within the size bounds and retry.");
  // A scalar pixel bound applies to both axes, so 300x200 is rejected because its height 200 is
  // below 256 even though its width is not.
  ImageConstraint floor({.unit = ImageUnit::PIXELS, .min_size = 256, .on_violation = OnViolation::RAISE, .codec = codec});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { floor.enforce(image_attachment(ScriptedCodec::image(300, 200))); }),
            "Content violates the size constraint: min_size=256, max_size=None (pixels), actual size=300x200. Provide "
            "content within the size bounds and retry.");
  ImageConstraint exact({.unit = ImageUnit::PIXELS, .min_size = 512, .max_size = 512, .on_violation = OnViolation::RAISE, .codec = codec});
  auto square = image_attachment(ScriptedCodec::image(512, 512));
  // Bounds are inclusive: 512x512 against min = max = 512 passes, and the same attachment object
  // comes back.
  EXPECT_EQ(exact.enforce(square), square);

  ImageConstraint bytes({.unit = ImageUnit::BYTES, .max_size = 1000, .on_violation = OnViolation::RAISE, .codec = codec});
  auto not_an_image = image_attachment(std::string(1000, 'x'));
  // A BYTES bound measures only the data length, so 1000 bytes that are not an image pass without
  // being decoded.
  EXPECT_EQ(bytes.enforce(not_an_image), not_an_image);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { bytes.enforce(image_attachment(std::string(1001, 'x'))); }),
            "Content violates the size constraint: max_size=1000 (bytes), actual size=1001. Provide content within the "
            "size bounds and retry.");
  ImageConstraint pixels({.unit = ImageUnit::PIXELS, .max_size = 1024, .codec = codec});
  // The same bytes under a PIXELS bound must be decoded to be measured, and that fails with a
  // value error.
  EXPECT_THROW(pixels.enforce(not_an_image), RizurodezValueError);

  // With the default policy the transform runs, but an identity transform leaves 2048x1536, so the
  // re-measure after transforming rejects it.
  ImageConstraint identity({.unit = ImageUnit::PIXELS, .max_size = 1024,
                            .transform_func = [](const AttachmentPtr& item) { return item; }, .codec = codec});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { identity.enforce(image_attachment(ScriptedCodec::image(2048, 1536))); }),
            "Size is now 2048x1536 (pixels), still outside [min_size=None, max_size=1024]. Correct the value and retry.");
}

TEST(ImageConstraintResize, PixelRulesTruncateAndClamp) {
  struct Case {
    std::int64_t width, height;
    std::optional<SizeBound> min_size, max_size;
    std::pair<std::int64_t, std::int64_t> resized;
    bool accepted;
  };
  // Each case gives the one resize the codec must see and whether the resized image then passes.
  // For example 800x600 with max 256 scales by 256/800 = 0.32 to 256x192; 161x161 with max 100
  // lands on 99x99 because the scaled size is truncated, not rounded; 900x4 scales the height to
  // 0.88, which is truncated to 0 and clamped to 1; and 49x49 with min 256 truncates to 255x255
  // and is then rejected.
  const Case cases[] = {
      {800, 600, std::nullopt, 256, {256, 192}, true},
      {100, 50, 200, std::nullopt, {400, 200}, true},
      {3000, 100, 200, 1000, {1000, 200}, true},
      {161, 161, std::nullopt, 100, {99, 99}, true},
      {900, 4, std::nullopt, 200, {200, 1}, true},
      {100, 1000, 200, 1200, {200, 2000}, false},
      {2000, 300, 200, 1000, {1000, 150}, false},
      {49, 49, 256, std::nullopt, {255, 255}, false},
      {4000, 3000, std::nullopt, PixelPair{1024, 1024}, {1024, 768}, true},
  };
  for (const auto& c : cases) {
    // A fresh codec per case, so its recorded resizes and encodings belong to this case alone.
    auto codec = std::make_shared<ScriptedCodec>();
    ImageConstraint fit({.unit = ImageUnit::PIXELS, .min_size = c.min_size, .max_size = c.max_size, .codec = codec});
    auto input = image_attachment(ScriptedCodec::image(c.width, c.height, "JPEG"));
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.accepted) {
      auto result = fit.enforce(input);
      auto opened = codec->open(result->data);
      EXPECT_EQ(std::make_pair(opened->width(), opened->height()), c.resized) << label;
      // The output is encoded once, in the input's own format.
      EXPECT_EQ(codec->encodes, std::vector<std::string>{"JPEG"}) << label;
      EXPECT_EQ(result->filename, input->filename);
      // enforce builds a new attachment; the caller's data is not modified.
      EXPECT_EQ(input->data, ScriptedCodec::image(c.width, c.height, "JPEG")) << "input left unchanged";
    } else {
      auto message = vorn_test::message_of<RizurodezValueError>([&] { fit.enforce(input); });
      auto expected_size = std::to_string(c.resized.first) + "x" + std::to_string(c.resized.second);
      EXPECT_TRUE(message.starts_with("Size is now " + expected_size + " (pixels), still outside")) << message;
    }
    // Rejected cases still made exactly one resize attempt before the re-measure refused the
    // result.
    ASSERT_EQ(codec->resizes.size(), 1u) << label;
    EXPECT_EQ(codec->resizes[0], c.resized) << label;
  }
}

TEST(ImageConstraintResize, ByteTargetLoopShrinksFromThePreviousPass) {
  auto codec = std::make_shared<ScriptedCodec>();
  // Chosen so that an 800x600 encoding is exactly 400000 bytes, matching the input length.
  codec->bytes_per_pixel = 400000.0 / (800 * 600);
  ImageConstraint cap({.unit = ImageUnit::BYTES, .max_size = 100000, .codec = codec});
  auto result = cap.enforce(image_attachment(ScriptedCodec::image(800, 600, "PNG", false, 400000)));
  // The scale is the square root of 0.85 times the target over the last encoded length: sqrt(85000
  // / 400000) = 0.461, giving 368x276 (from 368.8 and 276.6, truncated). That encodes to about
  // 84640 bytes, under the cap, so the loop stops.
  EXPECT_EQ(codec->resizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{368, 276}}));
  // One encoding at the original size and one after the single resize.
  EXPECT_EQ(codec->encodes.size(), 2u);
  EXPECT_EQ(result->data.size(), static_cast<std::size_t>(368 * 276 * codec->bytes_per_pixel));

  // A fixed overhead the resizes cannot remove: five resizes, six encodings, then rejection.
  auto stubborn = std::make_shared<ScriptedCodec>();
  stubborn->overhead = 90000;
  ImageConstraint tight({.unit = ImageUnit::BYTES, .max_size = 100000, .codec = stubborn});
  // The scale is taken from the encoding of 800x600 (90000 + 480000 = 570000 bytes), not from the
  // 200000-byte input. The first pass gives sqrt(85000 / 570000) = 0.386, so 308x231, and each
  // later pass starts from the size and length of the one before.
  auto message = vorn_test::message_of<RizurodezValueError>([&] { tight.enforce(image_attachment(ScriptedCodec::image(800, 600, "PNG", false, 200000))); });
  EXPECT_EQ(stubborn->resizes.size(), 5u);
  EXPECT_EQ(stubborn->encodes.size(), 6u);
  std::int64_t w = 800, h = 600;
  double length = 90000.0 + 800.0 * 600.0;
  for (std::size_t pass = 0; pass < stubborn->resizes.size(); ++pass) {
    // This mirrors the loop's rule: 0.85 of the target over the floored previous length,
    // square-rooted because both axes shrink.
    double scale = std::pow(100000 * 0.85 / std::floor(length), 0.5);
    w = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(w) * scale));
    h = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(h) * scale));
    EXPECT_EQ(stubborn->resizes[pass], std::make_pair(w, h)) << pass;
    length = 90000.0 + static_cast<double>(w * h);
  }
  EXPECT_TRUE(message.starts_with("Size is now ")) << message;
  EXPECT_TRUE(message.ends_with(" (bytes), still outside [min_size=None, max_size=100000]. Correct the value and retry."));

  // A 1x1 image cannot shrink further: its first encoding is returned and rejected.
  auto dot = std::make_shared<ScriptedCodec>();
  dot->overhead = 500;
  ImageConstraint small({.unit = ImageUnit::BYTES, .max_size = 100, .codec = dot});
  // The single encoding is 500 + 1 = 501 bytes, above 100, but a 1x1 image has nowhere to shrink,
  // so no resize is tried and the result is rejected.
  EXPECT_THROW(small.enforce(image_attachment(ScriptedCodec::image(1, 1, "PNG", false, 600))), RizurodezValueError);
  EXPECT_TRUE(dot->resizes.empty());
  EXPECT_EQ(dot->encodes.size(), 1u);

  // Only a lower bound: nothing to shrink towards, the input comes back and is rejected.
  auto unused = std::make_shared<ScriptedCodec>();
  ImageConstraint floor({.unit = ImageUnit::BYTES, .min_size = 5000, .codec = unused});
  // With no max_size there is no target to shrink to, so nothing is encoded and the re-measure
  // rejects the unchanged input.
  EXPECT_THROW(floor.enforce(image_attachment(ScriptedCodec::image(10, 10))), RizurodezValueError);
  EXPECT_TRUE(unused->encodes.empty());
}

TEST(ImageConstraintResize, FormatFallbackAndAlphaRetry) {
  auto codec = std::make_shared<ScriptedCodec>();
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 10, .codec = codec});
  // With no recorded format the extension decides: "JPG" is matched regardless of case and encodes
  // as JPEG, while the unknown "xyz" falls back to PNG.
  fit.enforce(image_attachment(ScriptedCodec::image(20, 20, ""), "JPG"));
  fit.enforce(image_attachment(ScriptedCodec::image(20, 20, ""), "xyz"));
  // Each of the two alpha inputs adds two JPEG encodings and one RGB conversion, which accounts
  // for the last four entries and the count of 2.
  fit.enforce(image_attachment(ScriptedCodec::image(20, 20, "JPEG", true)));
  fit.enforce(image_attachment(ScriptedCodec::image(20, 20, "JPEG", true)));
  EXPECT_EQ(codec->encodes, (std::vector<std::string>{"JPEG", "PNG", "JPEG", "JPEG", "JPEG", "JPEG"}));
  EXPECT_EQ(codec->rgb_conversions, 2);
}

TEST(ImageConstraintLoad, RefusesHugeCanvasesBeforeDecoding) {
  auto codec = std::make_shared<ScriptedCodec>();
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 1024, .codec = codec});
  // 20000x20000 is 400000000 pixels, above the default limit, and is refused before any resize.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { fit.enforce(image_attachment(ScriptedCodec::image(20000, 20000))); }),
            "Image size (20000x20000) exceeds the limit of 178956970 pixels. Provide a smaller image, or raise "
            "`max_image_pixels`, and retry.");
  EXPECT_TRUE(codec->resizes.empty());
  // Setting max_image_pixels to nullopt removes the limit entirely.
  ImageConstraint lifted({.unit = ImageUnit::PIXELS, .max_size = 1024, .max_image_pixels = std::nullopt, .codec = codec});
  EXPECT_NO_THROW(lifted.enforce(image_attachment(ScriptedCodec::image(20000, 20000))));
  ImageConstraint small_cap({.unit = ImageUnit::PIXELS, .max_size = 1024, .max_image_pixels = 100, .codec = codec});
  // 11x10 is 110 pixels, over a limit of 100.
  EXPECT_THROW(small_cap.enforce(image_attachment(ScriptedCodec::image(11, 10))), RizurodezValueError);
}

// ---- the libvips backend --------------------------------------------------------------

std::string encoded(const vips::VImage& image, const char* suffix) {
  // write_to_buffer allocates the output with GLib, so it is copied into a std::string and
  // released with g_free.
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

std::uint32_t crc32(const std::string& bytes) {
  // The standard reflected CRC-32 that PNG chunks use, computed bit by bit.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only on a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(ImageConstraintVips, ResizesAndShrinksRealImages) {
  // Called for its side effect of initialising libvips before any VImage is built.
  default_image_codec();  // starts libvips
  auto photo = image_attachment(encoded(vips::VImage::gaussnoise(1920, 1080).cast(VIPS_FORMAT_UCHAR), ".jpg"), "jpg");
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 1024});
  auto fitted = fit.enforce(photo);
  auto opened = default_image_codec()->open(fitted->data);
  EXPECT_EQ(opened->width(), 1024);
  // 1920x1080 scaled by 1024/1920 gives a height of 576.
  EXPECT_EQ(opened->height(), 576);
  EXPECT_EQ(opened->format(), "JPEG");
  EXPECT_EQ(fitted->extension, "jpg");

  // Three noise bands joined into one image: noise compresses poorly, so the byte target below can
  // only be met by shrinking the image.
  auto noise = vips::VImage::gaussnoise(600, 400).cast(VIPS_FORMAT_UCHAR).bandjoin({vips::VImage::gaussnoise(600, 400).cast(VIPS_FORMAT_UCHAR),
                                                                                   vips::VImage::gaussnoise(600, 400).cast(VIPS_FORMAT_UCHAR)});
  auto png = image_attachment(encoded(noise, ".png"));
  // The target is a quarter of the PNG's own length, so at least one resize is needed.
  const auto target = static_cast<std::int64_t>(png->data.size() / 4);
  ImageConstraint cap({.unit = ImageUnit::BYTES, .max_size = target});
  auto shrunk = cap.enforce(png);
  EXPECT_LE(static_cast<std::int64_t>(shrunk->data.size()), target);
  // Shrinking keeps the PNG format.
  EXPECT_EQ(default_image_codec()->open(shrunk->data)->format(), "PNG");

  EXPECT_THROW(fit.enforce(image_attachment("definitely not an image")), RizurodezValueError);

  // A tiny PNG whose header claims 20000x20000 pixels.
  std::string small = encoded(vips::VImage::black(4, 4), ".png");
  // The IHDR chunk's type and 13 data bytes start at offset 12, after the 8-byte signature and the
  // 4-byte chunk length; width and height are its first two big-endian 32-bit fields.
  std::string ihdr = small.substr(12, 17);
  auto put = [](std::string& text, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) text[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  put(ihdr, 4, 20000);
  put(ihdr, 8, 20000);
  // Signature and length, then the patched chunk. Its CRC is recomputed over type and data and
  // placed at offset 29, and the rest of the file from the old CRC's end (offset 33) is appended,
  // so the header stays well formed.
  std::string bomb = small.substr(0, 12) + ihdr;
  bomb.resize(bomb.size() + 4);
  put(bomb, 29, crc32(ihdr));
  bomb += small.substr(33);
  // The pixel limit is applied from the header alone, giving the same refusal as the scripted
  // 20000x20000 image without decoding the pixels.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { fit.enforce(image_attachment(bomb)); }),
            "Image size (20000x20000) exceeds the limit of 178956970 pixels. Provide a smaller image, or raise "
            "`max_image_pixels`, and retry.");
}

}  // namespace
}  // namespace vorn_rizurodez::schema
