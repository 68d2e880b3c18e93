#pragma once
// Reads a streamed event's data without the general JSON parser: a small strict reader of
// the usual shapes of event data, made for delta events ("response.output_text.delta" and
// its kin), which are nearly every event of a stream and carry a few texts and integers
// (and an empty "logprobs" list).
//
//   Json event;
//   if (!parse_event_data(data, event)) event = Json::parse(data, nullptr, false);
//
// Strict: it accepts only text the general parser reads, and then yields exactly what that
// parser yields (same members, same order, same unescaped strings, same number types).
// Anything else (a number with a fraction or exponent or of more than 18 digits, a repeated
// key, an escape or UTF-8 sequence that is not well formed, nesting deeper than 16 levels
// with the object counted, a truncated object, data that is no object) returns false and
// leaves the decision, including the error, to the general parser.

#include <string_view>

#include <nlohmann/json.hpp>

namespace provider_clients::openai {

// True when `text` was read into `object` (replaced); false when the general parser must decide.
bool parse_event_data(std::string_view text, nlohmann::ordered_json& object);

// The same reading into `object` in place, reusing the storage of what it holds where the
// shapes agree (the same members in the same order): a stream of events of one shape reads
// without allocating. The result on true is exactly that of `parse_event_data`; on false
// `object` is unspecified and the general parser must replace it.
bool parse_event_data_reusing(std::string_view text, nlohmann::ordered_json& object);

}  // namespace provider_clients::openai
