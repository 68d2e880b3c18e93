#pragma once
// Pieces of the client span of one model call that every invoker family writes the same
// way.
//
//   otel::SpanStartOptions start;
//   start.attributes = to_span_attributes(utils::validate_trace_attributes(caller_attributes, logger));
//   ...
//   catch (...) { span->set_attribute(SpanAttribute::ERROR_TYPE, error_type_of(std::current_exception())); }

#include <exception>
#include <string>

#include "otel/trace.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::observability {

// The caller's validated trace attributes as span attributes, in their order.
otel::Attributes to_span_attributes(const utils::TraceAttributes& attributes);

// The bare class name of what left a model call, recorded as "error.type"; a cancellation
// is named as the host names its cancellation, "CancelledError".
std::string error_type_of(const std::exception_ptr& error);

}  // namespace vorn_rizurodez::observability
