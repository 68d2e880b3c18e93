#pragma once
// Reads a streamed event's data, or a reply's body, without the general JSON parser: a
// small strict reader of JSON objects, made for the delta events of a streamed reply (a
// Responses "response.output_text.delta", a Chat Completions chunk, a Messages delta, a
// Gen AI chunk), which are nearly every event of a stream and carry a few texts and
// integers, and used for whole replies as well. Every provider client reads with it.
//
//   Json event;
//   if (!parse_event_data(data, event)) event = Json::parse(data, nullptr, false);
//
//   EventFields fields;                        // kept and read into again: no allocation per event
//   if (read_event_fields(data, fields)) use(fields.type_text, fields.delta_text);
//
// Strict: it accepts only text the general parser reads, and then yields exactly what that
// parser yields (same members, same order, same unescaped strings, same number types).
// Numbers with a fraction or an exponent are read to the nearest double, as the general
// parser reads them. Anything else (an integer of more than 18 digits, a number beyond the
// double's range, a repeated key, an escape or UTF-8 sequence that is not well formed,
// nesting deeper than 16 levels with the object counted, a truncated object, data that is
// no object) returns false and leaves the decision, including the error, to the general
// parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_clients {

// True when `text` was read into `object` (replaced); false when the general parser must decide.
bool parse_event_data(std::string_view text, nlohmann::ordered_json& object);

// The same reading into `object` in place, reusing the storage of what it holds where the
// shapes agree (the same members in the same order): a stream of events of one shape reads
// without allocating. The result on true is exactly that of `parse_event_data`; on false
// `object` is unspecified and the general parser must replace it.
bool parse_event_data_reusing(std::string_view text, nlohmann::ordered_json& object);

// What a member of the event is.
enum class EventMember : std::uint8_t { absent, null, text, other };

// The two members of event data that a stream's reader looks at on every event.
struct EventFields {
  EventMember type = EventMember::absent;
  std::string type_text;  // unescaped, when `type` is text
  EventMember delta = EventMember::absent;
  std::string delta_text;  // unescaped, when `delta` is text

  // Room the reader reuses: the object's keys as they stand in the text (a repeated one is
  // refused; a key with an escape is left to the builder).
  std::vector<std::string_view> keys;
};

// Reads "type" and "delta" of event data whose members are all scalars or lists (of lists)
// of scalars, checking the whole text as `parse_event_data` does, without building it. True
// only when `parse_event_data` accepts the text too, and then `fields` says what its object's
// "type" and "delta" are; false (fields unspecified) for anything else, an object inside
// included: the caller then builds the event.
bool read_event_fields(std::string_view text, EventFields& fields);

}  // namespace provider_clients
