/*
 * Holds the bound logic and messages shared by every constraint. Construction validates the bounds
 * with `validate_scalar_bounds`, enforcement compares a measured size with `_check_bounds`, and
 * the remaining methods build log and error texts from the stored bounds and `unit_value()`. Only
 * integer bounds are checked here; a pixel-pair bound is printed but treated as absent.
 */
#include "vorn_rizurodez/schema/content_policy/constraint.hpp"

#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

const vorn_core::Logger& constraint_logger() {
  static const auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.schema.content_policy.constraint");
  return *logger;
}

// A pixel-pair bound yields nothing, so scalar checks skip it rather than fail.
std::optional<std::int64_t> scalar(const std::optional<SizeBound>& bound) {
  if (!bound) return std::nullopt;
  if (const auto* value = std::get_if<std::int64_t>(&*bound)) return *value;
  return std::nullopt;
}

}  // namespace

// Absent prints "None" and a pixel pair prints "(width, height)", for example "(640, 480)".
std::string bound_text(const std::optional<SizeBound>& bound) {
  if (!bound) return "None";
  if (const auto* value = std::get_if<std::int64_t>(&*bound)) return std::to_string(*value);
  const auto& pair = std::get<PixelPair>(*bound);
  return "(" + std::to_string(pair.width) + ", " + std::to_string(pair.height) + ")";
}

std::string size_text(const MeasuredSize& size) {
  if (const auto* value = std::get_if<std::int64_t>(&size)) return std::to_string(*value);
  // A fractional size such as 12.5 seconds is printed through `pystyle::repr`.
  return pystyle::repr(std::get<double>(size));
}

void ConstraintCore::_validate_axis_bounds(std::optional<std::int64_t> min_bound,
                                           std::optional<std::int64_t> max_bound,
                                           std::optional<std::string_view> axis_name) {
  // Bounds are compared only when both are set, and equal bounds pass.
  if (!min_bound || !max_bound || *min_bound <= *max_bound) return;
  // With an axis name such as "height", the message reads "min_size height (5) cannot be greater
  // than max_size height (3)".
  std::string suffix = axis_name && !axis_name->empty() ? " " + std::string(*axis_name) : "";
  throw RizurodezValueError("min_size" + suffix + " (" + std::to_string(*min_bound) + ") cannot be greater than max_size" +
                            suffix + " (" + std::to_string(*max_bound) +
                            "). Set min_size to a value no greater than max_size and retry.");
}

void ConstraintCore::validate_scalar_bounds() const {
  // Each bound is visited through a pointer to its member, so the field name in the error matches
  // the bound that failed.
  for (const auto& [field, bound] : {std::pair{"max_size", &max_size_}, std::pair{"min_size", &min_size_}}) {
    if (!*bound) continue;
    if (!std::holds_alternative<std::int64_t>(**bound)) {
      throw ValidationError(class_name(), field, "Input should be a valid integer");
    }
    if (std::get<std::int64_t>(**bound) < 1) {
      throw ValidationError(class_name(), field, "Input should be greater than or equal to 1");
    }
  }
  // Runs after the per-field checks, so an invalid bound is reported before a missing one.
  if (!max_size_ && !min_size_) {
    throw RizurodezValueError("At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  }
  _validate_axis_bounds(scalar(min_size_), scalar(max_size_));
}

std::pair<bool, bool> ConstraintCore::_check_bounds(const MeasuredSize& size) const {
  auto above = [&size](std::int64_t bound) {
    // The bound is cast to the size's own type, so a 30.4-second size exceeds a bound of 30.
    return std::visit([bound](auto value) { return value > static_cast<decltype(value)>(bound); }, size);
  };
  auto below = [&size](std::int64_t bound) {
    return std::visit([bound](auto value) { return value < static_cast<decltype(value)>(bound); }, size);
  };
  auto max_bound = scalar(max_size_);
  auto min_bound = scalar(min_size_);
  // Returns {above max, below min}; an unset bound never reports a violation.
  return {max_bound && above(*max_bound), min_bound && below(*min_bound)};
}

// For example "max_size=30 (seconds), actual size=31.5".
void ConstraintCore::_raise_violation(const std::string& size, bool violates_max) const {
  const char* bound = violates_max ? "max_size" : "min_size";
  const auto& value = violates_max ? max_size_ : min_size_;
  throw RizurodezValueError("Content violates the size constraint: " + std::string(bound) + "=" + bound_text(value) +
                            " (" + std::string(unit_value()) + "), actual size=" + size +
                            ". Provide content within the size bounds and retry.");
}

void ConstraintCore::log_transforming(const std::string& size) const {
  constraint_logger().info("Content size " + size + " violates " + std::string(class_name()) +
                       " constraint (max_size=" + bound_text(max_size_) + ", min_size=" + bound_text(min_size_) +
                       ", unit=" + std::string(unit_value()) + "); transforming.");
}

void ConstraintCore::raise_still_outside(const std::string& new_size) const {
  throw RizurodezValueError("Size is now " + new_size + " (" + std::string(unit_value()) + "), still outside [min_size=" +
                            bound_text(min_size_) + ", max_size=" + bound_text(max_size_) +
                            "]. Correct the value and retry.");
}

}  // namespace vorn_rizurodez::schema
