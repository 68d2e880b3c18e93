/*
 * Holds one stream event in one of two forms and keeps the `type()` and `delta()` views pointing
 * into whichever form is current. `assign` takes a built JSON object and points the views into it.
 * `assign_read_data` takes raw data whose fields were read beforehand, points the views into
 * `fields_` or `sse_name_`, and leaves the JSON unbuilt. `json()` builds the object from `data_`
 * on first call, and `take_json` moves it out and leaves an empty event.
 */
#include "provider_clients/openai/stream_event.hpp"

#include <utility>

namespace provider_clients::openai {

const std::string StreamEvent::kNoText;

void StreamEvent::assign(Json event) {
  json_ = std::move(event);
  has_json_ = true;
  type_ = std::string_view();
  delta_kind_ = EventMember::absent;
  // Everything is reset first, so an event that is no object, or has no "type" or "delta", keeps
  // no view into the previous event.
  delta_ = &kNoText;
  if (!json_.is_object()) return;
  if (const auto type = json_.find("type"); type != json_.end() && type->is_string()) {
    type_ = type->get_ref<const std::string&>();
  }
  if (const auto delta = json_.find("delta"); delta != json_.end()) {
    if (delta->is_string()) {
      delta_kind_ = EventMember::text;
      delta_ = &delta->get_ref<const std::string&>();
    } else {
      delta_kind_ = delta->is_null() ? EventMember::null : EventMember::other;
    }
  }
}

void StreamEvent::assign_read_data(std::string& data, std::string_view sse_name) {
  data_.swap(data);
  // The block's name stands in only for a missing "type": nearly every event has one.
  if (fields_.type == EventMember::absent) sse_name_.assign(sse_name);
  has_json_ = false;
  switch (fields_.type) {
    case EventMember::text: type_ = fields_.type_text; break;
    case EventMember::absent: type_ = sse_name_; break;
    default: type_ = std::string_view(); break;
  }
  delta_kind_ = fields_.delta;
  delta_ = fields_.delta == EventMember::text ? &fields_.delta_text : &kNoText;
}

const StreamEvent::Json& StreamEvent::json() {
  if (has_json_) return json_;
  // The fields reader took the data, so the strict reader takes it too.
  if (!parse_event_data(data_, json_)) json_ = Json::parse(data_, nullptr, false);
  // The SSE name is written as "type" only when the data had none, so the built object agrees with
  // what `type()` already returned.
  if (fields_.type == EventMember::absent && !sse_name_.empty()) json_["type"] = sse_name_;
  has_json_ = true;
  return json_;
}

StreamEvent::Json StreamEvent::take_json() {
  json();
  Json taken = std::move(json_);
  // Resetting to a null JSON clears the views, which would otherwise point into the moved-out
  // object.
  assign(Json());
  return taken;
}

}  // namespace provider_clients::openai
