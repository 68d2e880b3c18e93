#pragma once
// The JSON value type of the whole library: key order is insertion order.

#include <nlohmann/json.hpp>

namespace vorn_core {
using Json = nlohmann::ordered_json;
}  // namespace vorn_core
