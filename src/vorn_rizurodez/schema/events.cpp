/*
 * Builds the block-based and activity events on top of vorn_core::Event. A block kind's three
 * types come from block_event_types: the base type first, then the start and end types. The
 * checking constructor validates a given type against such a triple, while the plain constructor
 * accepts any type. fill_common sets the shared id, level, timestamp and metadata for both event
 * families. The start and end factories build an event of the base type and then append the
 * suffix.
 */
#include "vorn_rizurodez/schema/events.hpp"

#include <algorithm>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

namespace {
using vorn_core::EventType;
using vorn_core::EventTypeSuffix;

// The record library's words for a value outside a literal set: 'a', 'b' or 'c'.
std::string expected_one_of(const BlockEventTypes& allowed) {
  // allowed is a fixed array of three, so these three indexes are always in range. The order is
  // the base, start and end types.
  return "Input should be " + pystyle::repr(allowed[0]) + ", " + pystyle::repr(allowed[1]) + " or " +
         pystyle::repr(allowed[2]);
}

void fill_common(vorn_core::Event& event, std::optional<std::string> id, vorn_core::EventLevel level,
                 std::optional<std::chrono::system_clock::time_point> timestamp, Json metadata) {
  event.id = std::move(id);
  event.level = level;
  // An absent timestamp leaves the value the base Event already holds.
  if (timestamp) event.timestamp = *timestamp;
  event.metadata = std::move(metadata);
}
}  // namespace

std::string new_block_id(vorn_core::RandomSource& random) { return random.uuid4(); }

BlockEventTypes block_event_types(EventType base) {
  const std::string base_type(to_string(base));
  // For RESPONSE this gives {"response", "response_start", "response_end"}.
  return {base_type, base + EventTypeSuffix::START, base + EventTypeSuffix::END};
}

BlockBasedEvent::BlockBasedEvent(Options options) {
  fill_common(*this, std::move(options.id), options.level, options.timestamp, std::move(options.metadata));
  value = std::move(options.value);
  // With no type given, the type is empty, so BlockBasedEvent::start yields the START suffix on
  // its own.
  type = options.type.value_or("");
}

BlockBasedEvent::BlockBasedEvent(std::string_view record, const BlockEventTypes& allowed, Options options) {
  // A type is checked only when given; an absent one takes the base type allowed[0].
  if (options.type && std::find(allowed.begin(), allowed.end(), *options.type) == allowed.end()) {
    throw ValidationError(record, "type", expected_one_of(allowed));
  }
  fill_common(*this, std::move(options.id), options.level, options.timestamp, std::move(options.metadata));
  value = std::move(options.value);
  type = options.type.value_or(allowed[0]);
}

BlockBasedEvent::BlockBasedEvent(InPlaceContent, const std::string& block_type, std::string_view block_id,
                                 std::string_view text) {
  // The id is always set here, while level, timestamp and metadata keep the Event defaults.
  id.emplace(block_id);
  value.get_ref<std::string&>().assign(text);  // the default value is the empty text
  type = block_type;
}

BlockBasedEvent BlockBasedEvent::start(std::optional<std::string> id) {
  BlockBasedEvent event(Options{.id = std::move(id)});
  // The suffix is appended after construction, so the resulting type is not rechecked.
  event.type = event.type + EventTypeSuffix::START;
  return event;
}

BlockBasedEvent BlockBasedEvent::content(std::optional<std::string> id, std::string value) {
  return BlockBasedEvent(Options{.id = std::move(id), .value = std::move(value)});
}

BlockBasedEvent BlockBasedEvent::end(std::optional<std::string> id) {
  BlockBasedEvent event(Options{.id = std::move(id)});
  event.type = event.type + EventTypeSuffix::END;
  return event;
}

ActivityEvent::ActivityEvent(Options options) {
  constexpr std::string_view record = "ActivityEvent";
  const std::string activity_type(to_string(EventType::ACTIVITY));
  // The checks run in order before any field is assigned: first presence of value, then its kind,
  // then the type.
  if (!options.value) throw ValidationError(record, "value", "Field required");
  if (!options.value->is_object()) throw ValidationError(record, "value", "Input should be a valid dictionary");
  if (options.type && *options.type != activity_type) {
    throw ValidationError(record, "type", "Input should be " + pystyle::repr(activity_type));
  }
  fill_common(*this, std::move(options.id), options.level, options.timestamp, std::move(options.metadata));
  value = std::move(*options.value);
  // The type is always "activity", whether it was given or left absent.
  type = activity_type;
}

ActivityEvent ActivityEvent::from_activity(std::optional<std::string> id, std::optional<Activity> activity) {
  // Without an activity the value is an empty object, which passes the mapping check.
  Json value = activity ? activity->to_json() : Json::object();
  return ActivityEvent(Options{.id = std::move(id), .value = std::move(value)});
}

}  // namespace vorn_rizurodez::schema
