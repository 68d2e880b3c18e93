#pragma once
// Field checks shared by the schema records: bounds and reading typed fields out of JSON,
// each failure a ValidationError naming the record and the field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema::record_fields {

using Json = nlohmann::ordered_json;

void check_at_least(std::int64_t value, std::int64_t minimum, std::string_view record, std::string_view field);

// The member `field` of `j`, or nullptr when `j` has none (or is not an object).
const Json* member(const Json& j, std::string_view field);

// An object, else ValidationError ("Input should be a valid dictionary").
const Json& require_object(const Json& j, std::string_view record, std::string_view field);
// Integers, and floats without a fraction, as the record library takes them.
std::int64_t to_int(const Json& value, std::string_view record, std::string_view field);
std::string to_text(const Json& value, std::string_view record, std::string_view field);
bool to_bool(const Json& value, std::string_view record, std::string_view field);

// A required member, else ValidationError ("Field required").
const Json& require(const Json& j, std::string_view record, std::string_view field);

// Rejects members of `j` not named in `known` ("Extra inputs are not permitted").
void reject_unknown(const Json& j, std::initializer_list<std::string_view> known, std::string_view record);

}  // namespace vorn_rizurodez::schema::record_fields
