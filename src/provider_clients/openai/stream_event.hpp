#pragma once
// One event of a streamed reply as a stream's reader takes it: its type and "delta" read
// straight from the event's data, the event as a JSON object built only when asked for.
//
//   StreamEvent event;                          // read into again and again
//   while (co_await events.next(event)) {
//     if (event.type() == "response.output_text.delta" && event.delta_kind() == EventMember::text)
//       show(event.delta());
//     else handle(event.json());                // the same object `next()` would have returned
//   }
//
// A delta event whose members are all scalars (or lists of them) is never built as JSON
// unless `json()` is called. Every view and reference it hands out holds until the event is
// read into again.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider_clients/common/event_data.hpp"

namespace provider_clients::openai {

class StreamEvent {
 public:
  using Json = nlohmann::ordered_json;

  // The event's "type" when it is a text, else "". Data without "type" takes the SSE block's
  // event name, as the JSON event does.
  std::string_view type() const noexcept { return type_; }
  // What the event's "delta" member is; `delta()` is its text when it is one ("" otherwise).
  EventMember delta_kind() const noexcept { return delta_kind_; }
  const std::string& delta() const noexcept { return *delta_; }

  // The event as a JSON object; built on first use when the event was read by its fields.
  const Json& json();
  // The event as a JSON object, moved out; the event is then empty until read into again.
  Json take_json();

  // Takes an event that is a JSON object already.
  void assign(Json event);
  // Takes event data that `read_event_fields` read into `fields()` (the data is swapped in,
  // so that its buffer is reused); `sse_name` is the SSE block's event name.
  void assign_read_data(std::string& data, std::string_view sse_name);
  EventFields& fields() noexcept { return fields_; }

 private:
  EventFields fields_;
  std::string data_;      // the data the fields were read from, until built
  std::string sse_name_;  // the SSE block's event name
  Json json_;
  bool has_json_ = false;
  std::string_view type_;
  EventMember delta_kind_ = EventMember::absent;
  const std::string* delta_ = &kNoText;

  static const std::string kNoText;
};

}  // namespace provider_clients::openai
