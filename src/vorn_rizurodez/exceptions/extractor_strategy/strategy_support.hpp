#pragma once
// Small readers the provider strategies share.

#include <optional>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

// The value when it is an integer that fits an int (a boolean is no integer); else nothing.
// No text is converted.
std::optional<int> integer_status(const Json* value);

// A map of header names to values as header fields; empty for anything but a map. Values that
// are not text are written as JSON.
HeaderFields header_fields(const Json* headers);

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
