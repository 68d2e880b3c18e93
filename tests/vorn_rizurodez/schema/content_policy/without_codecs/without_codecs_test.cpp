// The content policy without vr_content_policy_codecs, as a text-only program has it: no
// imaging or audio library is mapped, constraints that never decode work as they always did,
// and one that has to decode fails with an error that names the target to link.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/loaded_libraries.hpp"
#include "support/scripted_image_codec.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezValueError;
using testing::Contains;
using testing::IsEmpty;
using testing::StartsWith;
using vorn_test::ScriptedCodec;

using Json = nlohmann::ordered_json;

// The MIME type and extension are given separately, so each case can choose how the item is
// classified.
AttachmentPtr attachment_of(std::string data, std::string mime_type, std::string extension) {
  return std::make_shared<Attachment>(Attachment::Options{.data = std::move(data),
                                                          .filename = "item." + extension,
                                                          .mime_type = std::move(mime_type),
                                                          .extension = extension});
}

// Signatures only: nothing here may get far enough to read pixels or samples.
AttachmentPtr png() { return attachment_of(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(56, '\0'), "image/png", "png"); }
// 16 signature bytes plus 48 zeros, so like png() the item is 64 bytes long.
AttachmentPtr wav() { return attachment_of(std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(48, '\0'), "audio/wav", "wav"); }

const std::string kNoImageCodec =
    "Processing images needs an image codec, and none is linked into this program. Link the target "
    "vr_content_policy_codecs (libvips) or give the constraint a codec, and retry.";
const std::string kNoAudioCodec =
    "Processing audio needs an audio codec, and none is linked into this program. Link the target "
    "vr_content_policy_codecs (FFmpeg) or give the constraint a codec, and retry.";

TEST(ContentPolicyWithoutCodecs, MapsNoImagingOrAudioLibrary) {
  // The listing sees what every program maps, so an empty media list says something.
  EXPECT_THAT(vorn_test::loaded_shared_objects(), Contains(StartsWith("libstdc++")));
  // The listing includes the C++ runtime, so it is working, and no imaging or audio library is
  // among the mapped objects.
  EXPECT_THAT(vorn_test::loaded_media_libraries(), IsEmpty());
}

TEST(ContentPolicyWithoutCodecs, DecodingRaisesImportErrorNamingTheCodecTarget) {
  struct Case {
    const char* name;
    Json policy;
    AttachmentPtr item;
    std::string message;
    std::string library;
  };
  // Pixel and seconds bounds must decode to measure, even when they only reject. Byte bounds here
  // are exceeded (64 bytes against 8), so under the default policy they must re-encode to shrink,
  // and that needs a codec too.
  const std::vector<Case> cases = {
      {"pixel bound", {{"image", {{{"unit", "pixels"}, {"max_size", 1024}}}}}, png(), kNoImageCodec, "libvips"},
      {"rejecting pixel bound",
       {{"image", {{{"unit", "pixels"}, {"max_size", 1024}, {"on_violation", "raise"}}}}},
       png(), kNoImageCodec, "libvips"},
      {"byte bound to shrink to", {{"image", {{{"unit", "bytes"}, {"max_size", 8}}}}}, png(), kNoImageCodec, "libvips"},
      {"length bound", {{"audio", {{{"unit", "seconds"}, {"max_size", 30}}}}}, wav(), kNoAudioCodec, "FFmpeg"},
      {"byte bound to compress to", {{"audio", {{{"unit", "bytes"}, {"max_size", 8}}}}}, wav(), kNoAudioCodec, "FFmpeg"},
  };
  for (const auto& c : cases) {
    // Building the policy never needs a codec: an invoker configured for images starts fine.
    ContentPolicy policy = ContentPolicy::model_validate(c.policy);
    // Only ImportError is caught; returning normally is reported as a failure, and any other
    // exception fails the test as uncaught.
    try {
      policy.enforce(c.item);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vorn_core::ImportError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
      EXPECT_EQ(error.debug_info()["link_target"], "vr_content_policy_codecs") << c.name;
      EXPECT_EQ(error.debug_info()["packages"], Json::array({c.library})) << c.name;
    }
  }
  // Asking for either default codec directly fails with the same message as enforce.
  EXPECT_EQ(vorn_test::message_of<vorn_core::ImportError>([] { default_image_codec(); }), kNoImageCodec);
  EXPECT_EQ(vorn_test::message_of<vorn_core::ImportError>([] { default_audio_codec(); }), kNoAudioCodec);
}

TEST(ContentPolicyWithoutCodecs, ConstraintsThatNeverDecodeWorkAsBefore) {
  ContentPolicy policy = ContentPolicy::model_validate(Json{{"text", {{{"max_size", 3}}}},
                                                            {"image", {{{"unit", "bytes"}, {"max_size", 100}}}},
                                                            {"audio", {{{"unit", "bytes"}, {"max_size", 100}}}}});
  // The text bound cuts "abcdef" to "abc" without any codec.
  EXPECT_EQ(policy.enforce(std::string("abcdef")), "abc");
  // Each 64-byte item is within the 100-byte bounds, so it is measured by length and returned as
  // the same object.
  for (const auto& item : {png(), wav()}) EXPECT_EQ(policy.enforce(item), item) << item->mime_type;

  // A rejecting byte bound judges the length alone.
  ContentPolicy rejecting = ContentPolicy::model_validate(
      Json{{"image", {{{"unit", "bytes"}, {"max_size", 8}, {"on_violation", "raise"}}}},
           {"audio", {{{"unit", "bytes"}, {"max_size", 8}, {"on_violation", "raise"}}}}});
  for (const auto& item : {png(), wav()}) {
    // Both items are 64 bytes (8 + 56 and 16 + 48), so a rejecting byte bound reports that length
    // without decoding.
    EXPECT_THAT(vorn_test::message_of<RizurodezValueError>([&] { rejecting.enforce(item); }),
                testing::HasSubstr("max_size=8 (bytes), actual size=64"))
        << item->mime_type;
  }

  // The allow list refuses a container before any codec is looked for.
  AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 30});
  // An aiff item is refused as an unsupported format, not with an ImportError.
  EXPECT_THAT(vorn_test::message_of<RizurodezValueError>([&] { clip.enforce(attachment_of("FORM", "audio/x-aiff", "aiff")); }),
              StartsWith("The audio format 'aiff' is not supported."));
}

// Function-local static so the factory below, a plain function pointer that cannot capture, can
// reach the codec the test installs.
std::shared_ptr<ScriptedCodec>& registered_codec() {
  static std::shared_ptr<ScriptedCodec> codec;
  return codec;
}

// Hands out the installed codec as the const ImageCodec the factory type returns.
std::shared_ptr<const ImageCodec> make_registered_codec() { return registered_codec(); }

TEST(ContentPolicyWithoutCodecs, AConstraintsOwnCodecOrARegisteredDefaultServes) {
  auto own = std::make_shared<ScriptedCodec>();
  ImageConstraint with_codec({.unit = ImageUnit::PIXELS, .max_size = 100, .codec = own});
  auto fitted = with_codec.enforce(attachment_of(ScriptedCodec::image(400, 200), "image/png", "png"));
  // The constraint's own codec serves even though no default is linked: 400x200 with max 100
  // scales by 0.25 to 100x50.
  EXPECT_EQ(own->resizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 50}}));
  // The scripted codec's encoding starts with its size and format.
  EXPECT_TRUE(fitted->data.starts_with("IMG 100 50 PNG")) << fitted->data.substr(0, 20);

  // Built before anything is registered: the default is looked up when an image is opened.
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 100});
  registered_codec() = std::make_shared<ScriptedCodec>();
  // Registering returns the factory it replaces, which in this program is none.
  const ImageCodecFactory previous = register_default_image_codec(&make_registered_codec);
  EXPECT_EQ(previous, nullptr) << "a codec is registered in a program without the codec target";
  fit.enforce(attachment_of(ScriptedCodec::image(300, 300), "image/png", "png"));
  EXPECT_EQ(registered_codec()->resizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 100}}));

  // Putting back the previous (null) factory returns the one just removed, and the same constraint
  // then fails again with ImportError, so the lookup happens on every enforce.
  EXPECT_EQ(register_default_image_codec(previous), &make_registered_codec);
  EXPECT_THROW(fit.enforce(attachment_of(ScriptedCodec::image(300, 300), "image/png", "png")), vorn_core::ImportError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
