#pragma once
// Bounds the length of a text in characters (Unicode code points) and cuts a too-long text
// at one end.
//
//   TextConstraint cap({.max_size = 5, .truncate_side = TruncateSide::LEFT});
//   cap.enforce("abcdefgh");                 // "defgh"
//   TextConstraint::model_validate({{"max_size", 5}, {"truncate_side", "LEFT"}});

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/content_policy/constraint.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::schema {

// Enumeration for text constraint units.
VORN_STRING_ENUM(TextUnit, (CHARS, "chars"))

// Text needs no decoding; its decoded form is empty.
struct NoDecodedText {};

class TextConstraint : public BaseConstraint<std::string, NoDecodedText> {
 public:
  struct Options {
    std::optional<std::int64_t> max_size;
    std::optional<std::int64_t> min_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
    TextUnit unit = TextUnit::CHARS;
    std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
  };

  explicit TextConstraint(Options options);
  // From a configuration mapping with the Options' keys (transform_func excepted).
  static TextConstraint model_validate(const nlohmann::ordered_json& mapping);

  TextUnit unit() const { return unit_; }
  std::optional<TruncateSide> truncate_side() const { return truncate_side_; }

  std::string_view unit_value() const override;
  std::string_view class_name() const override { return "TextConstraint"; }

 protected:
  MeasuredSize _measure(const std::string& item, Loader& loaded) const override;
  std::string _default_transform(const std::string& item, Loader& loaded) const override;

 private:
  TextUnit unit_;
  std::optional<TruncateSide> truncate_side_;
};

}  // namespace vorn_rizurodez::schema
