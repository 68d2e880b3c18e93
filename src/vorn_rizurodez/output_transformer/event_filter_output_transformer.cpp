/*
 * Builds, at construction, the set of event types this filter lets through, then keeps each
 * streamed event whose type is in that set and drops the rest. Each configured entry is reduced to
 * its base type and stored with its start and end forms. Listing either a base type or one of its
 * suffixed forms therefore admits all three, and the check for each event is one set lookup.
 */
#include "vorn_rizurodez/output_transformer/event_filter_output_transformer.hpp"

#include "pystyle/text.hpp"
#include "vorn_core/event.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::output_transformer {

// No emitter is given, so a filter used on its own needs event_emitter set before emit is called.
EventFilterOutputTransformer::EventFilterOutputTransformer(const std::vector<std::string>& event_types)
    : IdentityOutputTransformer("EventFilterOutputTransformer", nullptr),
      allowed_event_types(build_allowed_event_types(event_types)) {}

std::string EventFilterOutputTransformer::extract_base_event_type(std::string_view event_type) {
  const auto start = to_string(vorn_core::EventTypeSuffix::START);
  const auto end = to_string(vorn_core::EventTypeSuffix::END);
  if (event_type.ends_with(start)) return std::string(event_type.substr(0, event_type.size() - start.size()));
  if (event_type.ends_with(end)) return std::string(event_type.substr(0, event_type.size() - end.size()));
  return std::string(event_type);
}

std::unordered_set<std::string> EventFilterOutputTransformer::build_allowed_event_types(
    const std::vector<std::string>& event_types) {
  std::unordered_set<std::string> allowed;
  for (const auto& event_type : event_types) {
    std::string base_event_type = extract_base_event_type(event_type);
    // The blank check uses a stripped copy only; the stored base keeps any surrounding spaces.
    if (pystyle::strip(base_event_type).empty()) {
      throw exceptions::RizurodezValueError("Event type cannot be empty. Provide a non-empty event type and retry.");
    }
    allowed.insert(base_event_type + vorn_core::EventTypeSuffix::START);
    allowed.insert(base_event_type + vorn_core::EventTypeSuffix::END);
    allowed.insert(std::move(base_event_type));
  }
  return allowed;
}

std::vector<EventPtr> EventFilterOutputTransformer::transform_single_event(const EventPtr& event) {
  // A null event is dropped, and so is every event when the type list was empty, since the set is
  // then empty.
  if (event && allowed_event_types.contains(event->type)) return {event};
  return {};
}

}  // namespace vorn_rizurodez::output_transformer
