/*
 * Bounds text by its count of Unicode code points and truncates over-long text from the left or
 * the right. Sizes are single integers taken from the configuration, and invalid UTF-8 fails when
 * measured.
 */
#include "vorn_rizurodez/schema/content_policy/text_constraint.hpp"

#include <utf8.h>

#include "vorn_rizurodez/schema/content_policy/record_reading.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

std::int64_t code_point_count(const std::string& text) {
  try {
    // Counts code points, not bytes: "héllo" is 6 bytes but 5 code points.
    return static_cast<std::int64_t>(utf8::distance(text.begin(), text.end()));
  } catch (const utf8::exception&) {
    throw RizurodezValueError("The text is not valid UTF-8. Provide UTF-8 text and retry.");
  }
}

}  // namespace

TextConstraint::TextConstraint(Options options)
    : BaseConstraint(options.max_size ? std::optional<SizeBound>(*options.max_size) : std::nullopt,
                     options.min_size ? std::optional<SizeBound>(*options.min_size) : std::nullopt,
                     options.on_violation, std::move(options.transform_func)),
      unit_(options.unit),
      truncate_side_(options.truncate_side) {
  validate_scalar_bounds();
}

TextConstraint TextConstraint::model_validate(const nlohmann::ordered_json& mapping) {
  using namespace content_policy_detail;
  constexpr std::string_view record = "TextConstraint";
  require_object(mapping, record);
  Options options;
  options.max_size = read_int(mapping, record, "max_size");
  options.min_size = read_int(mapping, record, "min_size");
  if (auto value = read_defaulted_enum<OnViolation>(mapping, record, "on_violation")) options.on_violation = *value;
  if (auto value = read_defaulted_enum<TextUnit>(mapping, record, "unit")) options.unit = *value;
  // Unlike on_violation and unit, an explicit null is accepted here and read as no value.
  if (mapping.contains("truncate_side")) options.truncate_side = read_enum<TruncateSide>(mapping, record, "truncate_side");
  return TextConstraint(std::move(options));
}

std::string_view TextConstraint::unit_value() const { return to_string(unit_); }

MeasuredSize TextConstraint::_measure(const std::string& item, Loader&) const { return code_point_count(item); }

std::string TextConstraint::_default_transform(const std::string& item, Loader&) const {
  if (!max_size_) return item;
  const auto limit = std::get<std::int64_t>(*max_size_);
  const auto length = code_point_count(item);
  if (length <= limit) return item;
  auto cut = item.begin();
  if (truncate_side_ == TruncateSide::LEFT) {
    // The unchecked advance relies on code_point_count having already validated the text. LEFT
    // drops the leading surplus, so "abcdef" with limit 4 keeps "cdef"; any other side keeps
    // "abcd".
    utf8::unchecked::advance(cut, length - limit);
    return std::string(cut, item.end());
  }
  utf8::unchecked::advance(cut, limit);
  return std::string(item.begin(), cut);
}

}  // namespace vorn_rizurodez::schema
