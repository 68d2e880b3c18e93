// The shared enforcement flow (measure, reject or transform, re-measure) through the text
// constraint, and the text constraint's own cuts.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/schema/content_policy/text_constraint.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"
#include "support/error_message.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezValueError;

using Json = nlohmann::ordered_json;

TEST(ConstraintBounds, ConstructionRules) {
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { TextConstraint({}); }),
            "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { TextConstraint({.max_size = 100, .min_size = 500}); }),
            "min_size (500) cannot be greater than max_size (100). Set min_size to a value no greater than max_size "
            "and retry.");
  // With an axis name the message names it; an empty axis name gives the plain scalar message.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { ConstraintCore::_validate_axis_bounds(500, 100, "width"); }),
            "min_size width (500) cannot be greater than max_size width (100). Set min_size to a value no greater "
            "than max_size and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { ConstraintCore::_validate_axis_bounds(500, 100, ""); }),
            "min_size (500) cannot be greater than max_size (100). Set min_size to a value no greater than max_size "
            "and retry.");
  // Non-positive bounds fail field validation (ValidationError), while the ordering and
  // at-least-one rules raise RizurodezValueError.
  for (std::int64_t bad : {0, -1}) {
    EXPECT_THROW(TextConstraint({.max_size = bad}), ValidationError) << bad;
    EXPECT_THROW(TextConstraint({.min_size = bad}), ValidationError) << bad;
  }
  // Equal min and max are allowed, and either bound may be set alone.
  EXPECT_NO_THROW(TextConstraint({.max_size = 5, .min_size = 5}));
  EXPECT_NO_THROW(TextConstraint({.min_size = 5}));
}

TEST(ConstraintEnforce, RaiseNamesTheViolatedBoundAndNeverLogs) {
  vorn_test::LogCapture logs;
  TextConstraint cap({.max_size = 1000, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { cap.enforce(std::string(1500, 'a')); }),
            "Content violates the size constraint: max_size=1000 (chars), actual size=1500. Provide content within "
            "the size bounds and retry.");
  TextConstraint floor({.min_size = 3, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { floor.enforce(""); }),
            "Content violates the size constraint: min_size=3 (chars), actual size=0. Provide content within the size "
            "bounds and retry.");
  // Under RAISE the violation is reported only through the exception; no INFO record is written.
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::INFO).empty());
}

TEST(ConstraintEnforce, TransformLogsBeforeCuttingAndBoundsAreInclusive) {
  vorn_test::LogCapture logs;
  TextConstraint cap({.max_size = 5});
  // Exactly 5 chars is within max_size=5 and produces no log records at all.
  EXPECT_EQ(cap.enforce("abcde"), "abcde");
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(cap.enforce("abcdefghijkl"), "abcde");
  // Transforming logs once, on this logger and at INFO, before the cut, with the measured size and
  // the full bounds.
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::INFO, "vorn_rizurodez.schema.content_policy.constraint"),
            std::vector<std::string>{"Content size 12 violates TextConstraint constraint (max_size=5, min_size=None, "
                                     "unit=chars); transforming."});
}

TEST(ConstraintEnforce, ResultStillOutsideTheBoundsIsRejected) {
  // The default transform only cuts, so with just a min_size it cannot lengthen "ab", and the
  // re-measure rejects the 2 chars.
  TextConstraint shrink_only({.min_size = 3});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { shrink_only.enforce("ab"); }),
            "Size is now 2 (chars), still outside [min_size=3, max_size=None]. Correct the value and retry.");

  int calls = 0;
  // The result of a custom transform is re-measured too, and the transform runs once with no
  // retry: the 7 chars it returns are rejected.
  TextConstraint custom({.max_size = 5, .transform_func = [&calls](const std::string& text) {
                           ++calls;
                           return text.substr(0, 7);
                         }});
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { custom.enforce("abcdefghij"); }),
            "Size is now 7 (chars), still outside [min_size=None, max_size=5]. Correct the value and retry.");
  TextConstraint good({.max_size = 5, .transform_func = [](const std::string&) { return std::string("ok"); }});
  EXPECT_EQ(good.enforce("abcdefghij"), "ok");
  // Only the first custom constraint touches the counter, so 1 confirms a single transform call.
  EXPECT_EQ(calls, 1);
}

TEST(TextConstraint, CutsWholeCodePointsAtTheChosenSide) {
  struct Case {
    std::string text;
    std::optional<TruncateSide> side;
    std::int64_t max_size;
    std::string expected;
  };
  // Sizes count code points, not bytes, so a max of 2 keeps the first two multi-byte sequences
  // whole, and LEFT keeps the end of the text. With no side given the cut is from the right.
  const Case cases[] = {
      {"abcdefgh", TruncateSide::RIGHT, 5, "abcde"},
      {"abcdefgh", TruncateSide::LEFT, 5, "defgh"},
      {"abcdefgh", std::nullopt, 5, "abcde"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", TruncateSide::RIGHT, 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", TruncateSide::LEFT, 1, "\xF0\x9F\x98\x82"},
      // e + combining acute is two characters
      {"e\xCC\x81xyz", TruncateSide::RIGHT, 1, "e"},
      {"0123456789", TruncateSide::RIGHT, 4, "0123"},
  };
  for (const auto& c : cases) {
    // min_size is capped at max_size so the max 1 cases still build.
    TextConstraint cap({.max_size = c.max_size, .min_size = std::min<std::int64_t>(2, c.max_size),
                        .truncate_side = c.side});
    EXPECT_EQ(cap.enforce(c.text), c.expected) << c.text;
  }
  // Bytes that are not valid UTF-8 cannot be measured in code points and raise a value error.
  EXPECT_THROW(TextConstraint({.max_size = 1}).enforce("\xFF\xFE"), RizurodezValueError);
}

TEST(TextConstraint, ReadsConfigurationMappings) {
  // truncate_side is matched in upper case and on_violation in lower case; an unrecognised key
  // such as "unknown" is ignored.
  auto left = TextConstraint::model_validate({{"max_size", 5}, {"truncate_side", "LEFT"}, {"on_violation", "transform"},
                                              {"unknown", 1}});
  EXPECT_EQ(left.truncate_side(), TruncateSide::LEFT);
  EXPECT_EQ(left.enforce("abcdefgh"), "defgh");
  // An explicit null truncate_side is read as no side.
  auto none_side = TextConstraint::model_validate({{"max_size", 5}, {"truncate_side", nullptr}});
  EXPECT_EQ(none_side.truncate_side(), std::nullopt);
  EXPECT_EQ(TextConstraint::model_validate({{"min_size", 2}, {"on_violation", "raise"}}).on_violation(), OnViolation::RAISE);
  // In turn: a lower-case side, an unknown on_violation, a unit (which a text constraint rejects),
  // a max_size given as a string, and a zero bound.
  for (const Json& bad : {Json{{"max_size", 5}, {"truncate_side", "left"}}, Json{{"max_size", 5}, {"on_violation", "drop"}},
                          Json{{"max_size", 5}, {"unit", "bytes"}}, Json{{"max_size", "5"}}, Json{{"max_size", 0}}}) {
    EXPECT_THROW(TextConstraint::model_validate(bad), ValidationError) << bad.dump();
  }
  // An empty mapping passes field validation but breaks the at-least-one-bound rule, which is a
  // value error.
  EXPECT_THROW(TextConstraint::model_validate(Json::object()), RizurodezValueError);
}

TEST(LazyLoad, RetriesAfterAFailureAndLoadsOnceOtherwise) {
  int calls = 0;
  LazyLoad<int> flaky([&calls] {
    if (++calls == 1) throw std::runtime_error("first decode fails");
    return 7;
  });
  // A loader that throws is not cached: is_loaded stays false and the next get calls it again.
  EXPECT_THROW(flaky.get(), std::runtime_error);
  EXPECT_FALSE(flaky.is_loaded());
  EXPECT_EQ(flaky.get(), 7);
  EXPECT_EQ(flaky.get(), 7);
  // After one success the value is cached: the failed call plus one success make 2.
  EXPECT_EQ(calls, 2);

  int empty_calls = 0;
  LazyLoad<std::optional<int>> empty([&empty_calls] {
    ++empty_calls;
    return std::optional<int>();
  });
  // An empty optional still counts as loaded, so the loader runs only once.
  empty.get();
  empty.get();
  EXPECT_EQ(empty_calls, 1);
}

// A constraint whose measurement needs the decoded form but which has no decoder.
class UndecodableConstraint : public BaseConstraint<std::string, int> {
 public:
  // Passes nullptr where a decoder would go, so anything that asks the Loader for the decoded form
  // has nothing to call.
  UndecodableConstraint() : BaseConstraint(SizeBound{std::int64_t{1}}, std::nullopt, OnViolation::TRANSFORM, nullptr) {}
  std::string_view unit_value() const override { return "chars"; }
  std::string_view class_name() const override { return "UndecodableConstraint"; }

 protected:
  // Measuring calls loaded.get(), which needs the absent decoder.
  MeasuredSize _measure(const std::string&, Loader& loaded) const override { return std::int64_t{loaded.get()}; }
  std::string _default_transform(const std::string& item, Loader&) const override { return item; }
};

TEST(ConstraintEnforce, DecodingWithoutADecoderIsNotImplemented) {
  EXPECT_THROW(UndecodableConstraint().enforce("x"), RizurodezNotImplementedError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
