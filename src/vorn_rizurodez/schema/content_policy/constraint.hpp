#pragma once
// What every size constraint of the content policy shares: the reject-or-transform choice,
// a one-shot memo for decoded content and the enforcement flow.
//
//   TextConstraint cap({.max_size = 1000});             // transform: cut to 1000 chars
//   std::string kept = cap.enforce(long_text);
//
// `enforce` measures an item once, compares it with the inclusive bounds and then either
// rejects it with RizurodezValueError or transforms it (the caller's `transform_func`, or
// the class's own transform) and measures the result again, so a transform that does not
// cure the violation fails instead of returning content that still breaks the bounds.
// Concrete classes supply the hooks: `_load` (decode), `_measure` and `_default_transform`.
// Constraints keep no state between calls; one constraint may serve concurrent callers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "pystyle/enumeration.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::schema {

// Behaviour when a constraint is exceeded.
VORN_STRING_ENUM(OnViolation, (TRANSFORM, "transform"), (RAISE, "raise"))

// Decodes on the first `get` and hands out the same value afterwards. A loader that throws
// leaves the memo empty, so the next `get` tries again. Not for concurrent use: each one
// belongs to one `enforce` call.
template <class T>
class LazyLoad {
 public:
  explicit LazyLoad(std::function<T()> loader) : loader_(std::move(loader)) {}

  const T& get() {
    if (!is_loaded_) {
      value_ = loader_();
      is_loaded_ = true;
    }
    return value_;
  }
  bool is_loaded() const { return is_loaded_; }

 private:
  std::function<T()> loader_;
  T value_{};
  bool is_loaded_ = false;
};

// A (width, height) bound of the image constraint.
struct PixelPair {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelPair&, const PixelPair&) = default;
};

// A bound as given: one integer, or a (width, height) pair for pixel bounds.
using SizeBound = std::variant<std::int64_t, PixelPair>;

// A measured size: whole numbers print without a fraction, real numbers in their shortest form.
using MeasuredSize = std::variant<std::int64_t, double>;

// "None", "1024" or "(1024, 768)".
std::string bound_text(const std::optional<SizeBound>& bound);
// "1500", "12.5", "12.0".
std::string size_text(const MeasuredSize& size);

// The fields and messages that do not depend on the kind of content.
class ConstraintCore {
 public:
  virtual ~ConstraintCore() = default;

  const std::optional<SizeBound>& max_size() const { return max_size_; }
  const std::optional<SizeBound>& min_size() const { return min_size_; }
  OnViolation on_violation() const { return on_violation_; }
  bool has_transform_func() const { return has_transform_func_; }

  // The unit's value ("chars", "pixels", "bytes", "seconds") and the concrete class name.
  virtual std::string_view unit_value() const = 0;
  virtual std::string_view class_name() const = 0;

  // Raises the "min_size ... cannot be greater than max_size" error when both bounds are set
  // and the lower is above the upper; `axis_name` ("width", "height") goes after each name.
  static void _validate_axis_bounds(std::optional<std::int64_t> min_bound, std::optional<std::int64_t> max_bound,
                                    std::optional<std::string_view> axis_name = std::nullopt);

 protected:
  ConstraintCore(std::optional<SizeBound> max_size, std::optional<SizeBound> min_size, OnViolation on_violation,
                 bool has_transform_func)
      : max_size_(std::move(max_size)),
        min_size_(std::move(min_size)),
        on_violation_(on_violation),
        has_transform_func_(has_transform_func) {}

  // Field rules and bound checks of single-integer bounds (text, audio): a bound below 1 is a
  // ValidationError of the record; none set, or min above max, a RizurodezValueError.
  void validate_scalar_bounds() const;

  std::pair<bool, bool> _check_bounds(const MeasuredSize& size) const;
  [[noreturn]] virtual void _raise_violation(const std::string& size, bool violates_max) const;
  void log_transforming(const std::string& size) const;
  [[noreturn]] void raise_still_outside(const std::string& new_size) const;

  std::optional<SizeBound> max_size_;
  std::optional<SizeBound> min_size_;
  OnViolation on_violation_;
  bool has_transform_func_;
};

// The enforcement flow for one kind of item (`Item`) with its decoded form (`Decoded`).
template <class Item, class Decoded>
class BaseConstraint : public ConstraintCore {
 public:
  using TransformFunc = std::function<Item(const Item&)>;
  using Loader = LazyLoad<Decoded>;

  // The item itself when within bounds; the transformed item otherwise. Throws
  // RizurodezValueError for a rejected item or a transform that leaves it outside the bounds.
  Item enforce(const Item& item) const {
    Loader loaded([this, &item] { return _load(item); });
    auto [violates_max, violates_min, size] = _initial_check(item, loaded);
    if (!violates_max && !violates_min) return item;
    if (on_violation_ == OnViolation::RAISE) _raise_violation(size, violates_max);
    log_transforming(size);
    Item transformed = transform_func_ ? transform_func_(item) : _default_transform(item, loaded);
    _post_transformation_check(transformed);
    return transformed;
  }

  const TransformFunc& transform_func() const { return transform_func_; }

 protected:
  BaseConstraint(std::optional<SizeBound> max_size, std::optional<SizeBound> min_size, OnViolation on_violation,
                 TransformFunc transform_func)
      : ConstraintCore(std::move(max_size), std::move(min_size), on_violation, static_cast<bool>(transform_func)),
        transform_func_(std::move(transform_func)) {}

  virtual std::tuple<bool, bool, std::string> _initial_check(const Item& item, Loader& loaded) const {
    MeasuredSize size = _measure(item, loaded);
    auto [violates_max, violates_min] = _check_bounds(size);
    return {violates_max, violates_min, size_text(size)};
  }

  virtual void _post_transformation_check(const Item& transformed) const {
    Loader loaded([this, &transformed] { return _load(transformed); });
    MeasuredSize new_size = _measure(transformed, loaded);
    auto [violates_max, violates_min] = _check_bounds(new_size);
    if (violates_max || violates_min) raise_still_outside(size_text(new_size));
  }

  // Decoding is optional: a class whose hooks never ask for the decoded form needs none.
  virtual Decoded _load(const Item&) const { throw exceptions::RizurodezNotImplementedError(); }
  virtual MeasuredSize _measure(const Item& item, Loader& loaded) const = 0;
  virtual Item _default_transform(const Item& item, Loader& loaded) const = 0;

  TransformFunc transform_func_;
};

}  // namespace vorn_rizurodez::schema
