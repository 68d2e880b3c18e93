/*
 * Turns a caller's trace attributes into span attributes and names the error that ended a model
 * call.
 */
#include "vorn_rizurodez/observability/invocation_span.hpp"

#include <variant>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_rizurodez::observability {

otel::Attributes to_span_attributes(const utils::TraceAttributes& attributes) {
  otel::Attributes out;
  for (const auto& [key, value] : attributes) {
    std::visit([&out, &key](const auto& scalar) { out.set(key, otel::to_attribute_value(scalar)); }, value);
  }
  return out;
}

// Cancellation is tested first, so it gets the fixed name instead of its own class name.
std::string error_type_of(const std::exception_ptr& error) {
  if (vorn_core::is_cancellation(error)) return "CancelledError";
  return std::string(vorn_core::class_name_of(error));
}

}  // namespace vorn_rizurodez::observability
