/*
 * Copies a JSON array into a Vector, each number narrowed to float; a non-array, or any element
 * that is not a number, gives nothing.
 */
#include "vorn_rizurodez/em_invoker/detail/vector_reader.hpp"

namespace vorn_rizurodez::em_invoker::detail {

std::optional<schema::Vector> read_vector(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return std::nullopt;
  schema::Vector vector;
  vector.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) return std::nullopt;
    vector.push_back(element.get<float>());
  }
  return vector;
}

}  // namespace vorn_rizurodez::em_invoker::detail
