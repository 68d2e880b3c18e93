#pragma once
// A provider's vector as JSON ([0.12, -3, 4.5e-2]) read into a Vector. Nothing else is a
// vector: null, a non-list, or a list holding a non-number (booleans included) gives
// nothing, so the caller can report a malformed reply instead of embedding garbage.

#include <optional>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::em_invoker::detail {

std::optional<schema::Vector> read_vector(const nlohmann::ordered_json& value);

}  // namespace vorn_rizurodez::em_invoker::detail
