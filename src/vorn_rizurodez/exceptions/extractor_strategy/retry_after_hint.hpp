#pragma once
// The retry-after hint of a failed response's headers, in whole seconds (never negative),
// or nothing when the headers give none that can be read.

#include <cstdint>
#include <optional>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

std::optional<std::int64_t> retry_after_hint(const HeaderFields& headers);

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
