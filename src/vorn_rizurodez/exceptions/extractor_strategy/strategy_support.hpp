#pragma once
// Small readers the provider strategies share.

#include <cstdint>
#include <optional>

#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

// The value when it is an integer that fits an int (a boolean is no integer); else nothing.
// No text is converted.
std::optional<int> integer_status(const Json* value);

// The status a provider-supplied code carries: an integer as it is (no range check), a
// non-empty text of ASCII digits as its value (leading zeros allowed). Nothing for a
// boolean, a float, any other text, null and anything else, and for a value beyond the
// 64-bit range. The OpenAI-family helpers and the OpenAI strategy share this rule.
std::optional<std::int64_t> digit_status_code(const Json& value);

// A map of header names to values as header fields; empty for anything but a map. Values that
// are not text are written as JSON.
HeaderFields header_fields(const Json* headers);

// The attributes of clients whose status errors carry the response's status as
// "status_code" and its decoded body as "body"; a call that got no response carries none.
//
//   RawErrorNames names{.by_status = {...}, ..., .fill_attributes = status_code_and_body_attributes()};
RawErrorNames::AttributeFiller status_code_and_body_attributes();

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
