/*
 * Reads typed values out of JSON for the schema records and checks them, throwing each failure as
 * a ValidationError that carries the record name, the field name and a message. Record parsers
 * look a field up with member or require, then pass the result to require_object or a to_* reader;
 * check_at_least and reject_unknown check bounds and stray keys.
 */
#include "vorn_rizurodez/schema/record_fields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn_rizurodez::schema::record_fields {

void check_at_least(std::int64_t value, std::int64_t minimum, std::string_view record, std::string_view field) {
  if (value < minimum) {
    throw ValidationError(record, field, "Input should be greater than or equal to " + std::to_string(minimum));
  }
}

// Returns a pointer into `j`, so it stays valid only while `j` does; a non-object gives nullptr
// rather than a throw.
const Json* member(const Json& j, std::string_view field) {
  if (!j.is_object()) return nullptr;
  auto found = j.find(std::string(field));
  return found == j.end() ? nullptr : &*found;
}

const Json& require_object(const Json& j, std::string_view record, std::string_view field) {
  if (!j.is_object()) throw ValidationError(record, field, "Input should be a valid dictionary");
  return j;
}

std::int64_t to_int(const Json& value, std::string_view record, std::string_view field) {
  if (value.is_number_integer()) {
    // An unsigned value above the int64 maximum would wrap when read as int64, so it is rejected
    // here.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValidationError(record, field, "Input should be a valid integer");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound keeps the cast inside the int64 range (its maximum is about 9.22e18): 3.0 gives 3,
    // while 3.5, infinity and NaN all fall through to the throw below.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
    throw ValidationError(record, field, "Input should be a valid integer, got a number with a fractional part");
  }
  throw ValidationError(record, field, "Input should be a valid integer");
}

std::string to_text(const Json& value, std::string_view record, std::string_view field) {
  if (!value.is_string()) throw ValidationError(record, field, "Input should be a valid string");
  return value.get<std::string>();
}

bool to_bool(const Json& value, std::string_view record, std::string_view field) {
  if (!value.is_boolean()) throw ValidationError(record, field, "Input should be a valid boolean");
  return value.get<bool>();
}

const Json& require(const Json& j, std::string_view record, std::string_view field) {
  // Since member gives nullptr for a non-object, a non-object `j` also reports Field required.
  if (const Json* found = member(j, field)) return *found;
  throw ValidationError(record, field, "Field required");
}

void reject_unknown(const Json& j, std::initializer_list<std::string_view> known, std::string_view record) {
  // Non-objects pass without a throw; the first key not in `known`, in `j`'s order, throws with
  // that key as the field.
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw ValidationError(record, key, "Extra inputs are not permitted");
    }
  }
}

}  // namespace vorn_rizurodez::schema::record_fields
