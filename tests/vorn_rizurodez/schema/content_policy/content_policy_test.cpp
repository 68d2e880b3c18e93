// Routing of contents to the constraints of their modality, and the order rule: rejecting
// constraints judge the content as it came in, transforming ones chain in list order.

#include <string>

#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/schema/attachment.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;

using Json = nlohmann::ordered_json;

// Data defaults to ten bytes, above the one-byte bounds in rejecting_everything, so any attachment
// routed to one of its constraints is refused.
AttachmentPtr attachment(std::string mime_type, std::string data = "0123456789") {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::move(data), .filename = "file", .mime_type = std::move(mime_type), .extension = "bin"});
}

// Rejects every attachment longer than one byte.
ContentPolicy rejecting_everything() {
  // Each modality has one RAISE constraint with a bound of 1, so whether enforce throws shows
  // which modality an item was routed to.
  return ContentPolicy({.text = std::vector{TextConstraint({.max_size = 1, .on_violation = OnViolation::RAISE})},
                        .image = std::vector{ImageConstraint(
                            {.unit = ImageUnit::BYTES, .max_size = 1, .on_violation = OnViolation::RAISE})},
                        .audio = std::vector{AudioConstraint(
                            {.unit = AudioUnit::BYTES, .max_size = 1, .on_violation = OnViolation::RAISE})}});
}

TEST(ContentPolicy, RejectingConstraintsJudgeTheIncomingContent) {
  ContentPolicy transform_then_reject_min(
      {.text = std::vector{TextConstraint({.max_size = 5}),
                           TextConstraint({.min_size = 7, .on_violation = OnViolation::RAISE})}});
  // The RAISE min_size=7 check judges the eight incoming characters, not the five left after
  // truncation, so it passes and "abcde" comes back.
  EXPECT_EQ(transform_then_reject_min.enforce(std::string("abcdefgh")), "abcde");

  ContentPolicy transform_then_reject_max(
      {.text = std::vector{TextConstraint({.max_size = 5}),
                           TextConstraint({.max_size = 10, .on_violation = OnViolation::RAISE})}});
  // Twelve characters break the rejecting max_size=10 on arrival, so it throws even though the
  // truncation before it would leave five.
  EXPECT_THROW(transform_then_reject_max.enforce(std::string(12, 'x')), RizurodezValueError);
}

TEST(ContentPolicy, FirstViolatedRejectionWinsAndTransformsChain) {
  ContentPolicy two_rejections({.text = std::vector{TextConstraint({.max_size = 3, .on_violation = OnViolation::RAISE}),
                                                    TextConstraint({.max_size = 2, .on_violation = OnViolation::RAISE})}});
  try {
    // "abcd" breaks both bounds, and the error names max_size=3, so rejections are checked in list
    // order and the first failure is raised.
    two_rejections.enforce(std::string("abcd"));
    FAIL();
  } catch (const RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("max_size=3"), std::string::npos) << error.what();
  }
  ContentPolicy second_only({.text = std::vector{TextConstraint({.max_size = 9, .on_violation = OnViolation::RAISE}),
                                                 TextConstraint({.max_size = 2, .on_violation = OnViolation::RAISE})}});
  try {
    // max_size=9 holds, so only the second rejection fires.
    second_only.enforce(std::string("abcd"));
    FAIL();
  } catch (const RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("max_size=2"), std::string::npos) << error.what();
  }
  ContentPolicy chained({.text = std::vector{TextConstraint({.max_size = 6}),
                                             TextConstraint({.max_size = 3, .truncate_side = TruncateSide::LEFT})}});
  // "abcdefghij" is first cut on the right to "abcdef", then on the left to its last three
  // characters, "def".
  EXPECT_EQ(chained.enforce(std::string("abcdefghij")), "def");
}

TEST(ContentPolicy, RoutesAttachmentsByMimeTypePrefix) {
  ContentPolicy policy = rejecting_everything();
  // MIME types are case-insensitive: a sender's capitals must not slip past the bounds.
  for (const char* bounded : {"image/png", "IMAGE/PNG", "Image/Jpeg", "audio/wav", "Audio/WAV", "AUDIO/MPEG"}) {
    try {
      policy.enforce(attachment(bounded));
      ADD_FAILURE() << bounded << " passed";
    } catch (const RizurodezValueError& error) {
      // The byte unit in the message confirms the item reached an image or audio constraint rather
      // than the text one.
      EXPECT_NE(std::string(error.what()).find("max_size=1 (bytes)"), std::string::npos) << error.what();
    }
  }
  // Text-typed attachments are not sent to text constraints, and types with no image or audio
  // prefix, empty included, come back as the same pointer.
  for (const char* passing : {"application/pdf", "video/mp4", "text/plain", "TEXT/PLAIN", ""}) {
    auto item = attachment(passing);
    EXPECT_EQ(policy.enforce(item), item) << passing;
  }
  // Audio constraints never see images and the other way round.
  ContentPolicy audio_only({.audio = rejecting_everything().audio});
  for (const char* image_type : {"image/png", "IMAGE/PNG"}) {
    auto image = attachment(image_type);
    EXPECT_EQ(audio_only.enforce(image), image) << image_type;
  }
  EXPECT_THROW(audio_only.enforce(attachment("Audio/WAV")), RizurodezValueError);
}

TEST(ContentPolicy, SkipsAttachmentsWithoutData) {
  vorn_test::LogCapture logs;
  ContentPolicy policy = rejecting_everything();
  AttachmentPtr remote = std::make_shared<URLAttachment>(
      URLAttachment::Options{.url = "https://example.com/cat.jpg", .mime_type = "image/jpeg", .filename = "cat.jpg"});
  AttachmentPtr uploaded = std::make_shared<UploadedAttachment>(
      UploadedAttachment::Options{.id = "file-1", .filename = "", .mime_type = "audio/mpeg"});
  // URL and uploaded attachments hold no data, so they return unchanged and each gets one debug
  // line naming its class and filename, an empty name included.
  EXPECT_EQ(policy.enforce(remote), remote);
  EXPECT_EQ(policy.enforce(uploaded), uploaded);
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::DEBUG, "vorn_rizurodez.schema.content_policy.content_policy"),
            (std::vector<std::string>{"Skipping constraint enforcement for URLAttachment 'cat.jpg'.",
                                      "Skipping constraint enforcement for UploadedAttachment ''."}));
}

TEST(ContentPolicy, ListsComeBackAsNewListsInOrder) {
  ContentPolicy policy({.text = std::vector{TextConstraint({.max_size = 3})}});
  auto document = attachment("application/pdf");
  EMContent mixed = std::vector<EMContentItem>{std::string("abcdef"), document, std::string("xy")};
  // A list comes back as a new vector in the same order: strings are truncated, attachments return
  // as the same pointer.
  auto result = std::get<std::vector<EMContentItem>>(policy.enforce(mixed));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(std::get<std::string>(result[0]), "abc");
  EXPECT_EQ(std::get<AttachmentPtr>(result[1]), document);
  EXPECT_EQ(std::get<std::string>(result[2]), "xy");
  // An empty list yields an empty list.
  EXPECT_TRUE(std::get<std::vector<EMContentItem>>(policy.enforce(EMContent(std::vector<EMContentItem>{}))).empty());

  // A policy with no constraint lists, or with an empty one, returns text unchanged.
  ContentPolicy empty;
  EXPECT_EQ(empty.enforce(std::string("anything at all")), "anything at all");
  ContentPolicy empty_lists({.text = std::vector<TextConstraint>{}});
  EXPECT_EQ(empty_lists.enforce(std::string("abcdef")), "abcdef");
}

TEST(ContentPolicy, ReadsNestedMappings) {
  // Each modality maps to a list of constraint objects; null leaves that modality unset, and the
  // video key does not make parsing fail.
  auto policy = ContentPolicy::model_validate(Json::parse(R"({
      "text": [{"max_size": 5, "truncate_side": "LEFT"}],
      "image": [{"unit": "pixels", "max_size": [1024, 768]}, {"unit": "bytes", "max_size": 5000000}],
      "audio": null, "video": [{"max_size": 1}]})"));
  ASSERT_TRUE(policy.text && policy.image);
  EXPECT_FALSE(policy.audio.has_value());
  // Left truncation to five characters keeps "defgh".
  EXPECT_EQ(policy.enforce(std::string("abcdefgh")), "defgh");
  // A pixels bound is read from a two-element array into a PixelPair.
  EXPECT_EQ(policy.image->at(0).max_size(), std::optional<SizeBound>(PixelPair{1024, 768}));
  EXPECT_EQ(policy.image->at(1).unit(), ImageUnit::BYTES);

  // An image constraint without a unit is refused.
  EXPECT_THROW(ContentPolicy::model_validate(Json::parse(R"({"image": [{"max_size": 5}]})")), ValidationError);
  // A modality given as an object rather than a list is refused.
  EXPECT_THROW(ContentPolicy::model_validate(Json::parse(R"({"text": {"max_size": 5}})")), ValidationError);
  // A text constraint with no bound throws RizurodezValueError rather than ValidationError.
  EXPECT_THROW(ContentPolicy::model_validate(Json::parse(R"({"text": [{}]})")), RizurodezValueError);
}

// The unit of image and audio bounds is required; a defaulted enumeration may be left out
// but not given as null.
TEST(ContentPolicy, ConstraintMappingsRefuseMissingUnitsAndNullChoices) {
  struct Case {
    std::string modality;
    std::string constraint;
    std::string field;
    std::string problem;
  };
  // A null unit counts as missing for image and audio, while for text a null unit or on_violation
  // is reported as the wrong type.
  const Case cases[] = {
      {"image", R"({"max_size": 5})", "unit", "Field required"},
      {"audio", R"({"unit": null, "max_size": 5})", "unit", "Field required"},
      {"image", R"({"unit": "bytes", "max_size": 5, "on_violation": null})", "on_violation", "Input should be a valid string"},
      {"audio", R"({"unit": "seconds", "max_size": 5, "on_violation": null})", "on_violation", "Input should be a valid string"},
      {"text", R"({"max_size": 5, "on_violation": null})", "on_violation", "Input should be a valid string"},
      {"text", R"({"max_size": 5, "unit": null})", "unit", "Input should be a valid string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modality + " " + c.constraint);
    try {
      // Wraps the single constraint in a one-element list under its modality key.
      ContentPolicy::model_validate(Json::parse(R"({")" + c.modality + R"(": [)" + c.constraint + "]}"));
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& error) {
      // The error names the field at fault, and its text carries the expected problem phrase.
      EXPECT_EQ(error.field(), c.field);
      EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace vorn_rizurodez::schema
