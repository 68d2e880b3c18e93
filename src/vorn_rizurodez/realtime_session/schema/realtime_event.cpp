/*
 * Builds `RealtimeEvent`s through named factories that fix the event type and data type and check
 * the metadata. It converts events to and from JSON, with byte payloads base64-encoded and marked
 * by `data_is_bytes`. It also prints a compact text form. Malformed input raises
 * `schema::ValidationError` naming the model and the field.
 */
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

#include "pystyle/base64.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::realtime_session {

namespace realtime_event_detail {

Json checked_metadata(Json metadata) {
  // Null metadata becomes an empty object, so `activity("x", Json())` carries `{}`; an array or a
  // string throws.
  if (metadata.is_null()) return Json::object();
  if (!metadata.is_object()) {
    throw schema::ValidationError("RealtimeEvent", "metadata", "Input should be a valid dictionary");
  }
  return metadata;
}

RealtimeEvent make_event(RealtimeEventType type, RealtimeData data, RealtimeDataType data_type, Json metadata) {
  return RealtimeEvent{.type = type,
                       .data = std::move(data),
                       .data_type = data_type,
                       .metadata = checked_metadata(std::move(metadata))};
}

template <class E>
E enum_field(const Json& json, std::string_view field) {
  // `at` throws when the field is missing, so `from_json` checks presence (or `contains`) before
  // calling this.
  const Json& value = json.at(std::string(field));
  std::optional<E> member;
  // A non-string value leaves `member` empty and gets the same error; for example, `"type": 3` is
  // rejected.
  if (value.is_string()) member = pystyle::enum_traits<E>::from_value(value.get_ref<const std::string&>());
  if (!member) {
    throw schema::ValidationError("RealtimeEvent", field,
                                  "Input should be one of the values of " +
                                      std::string(pystyle::enum_traits<E>::class_name));
  }
  return *member;
}

}  // namespace realtime_event_detail

using realtime_event_detail::make_event;

RealtimeEvent RealtimeEvent::activity(std::string_view activity, Json metadata) {
  // An activity is stored as text with the TEXT data type.
  return make_event(RealtimeEventType::ACTIVITY, RealtimeData(activity), RealtimeDataType::TEXT, std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_text(std::string text, Json metadata) {
  return make_event(RealtimeEventType::INPUT, RealtimeData(std::move(text)), RealtimeDataType::TEXT,
                    std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_text(std::string text, Json metadata) {
  return make_event(RealtimeEventType::OUTPUT, RealtimeData(std::move(text)), RealtimeDataType::TEXT,
                    std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_audio(std::string audio, Json metadata) {
  // Audio is wrapped as bytes, so `to_json` base64-encodes it.
  return make_event(RealtimeEventType::INPUT, RealtimeData::bytes(std::move(audio)), RealtimeDataType::AUDIO,
                    std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_audio(std::string audio, Json metadata) {
  return make_event(RealtimeEventType::OUTPUT, RealtimeData::bytes(std::move(audio)), RealtimeDataType::AUDIO,
                    std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_image(std::string image, Json metadata) {
  return make_event(RealtimeEventType::INPUT, RealtimeData::bytes(std::move(image)), RealtimeDataType::IMAGE,
                    std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_image(std::string image, Json metadata) {
  return make_event(RealtimeEventType::OUTPUT, RealtimeData::bytes(std::move(image)), RealtimeDataType::IMAGE,
                    std::move(metadata));
}

// A bytes payload gains `"data_is_bytes": true`, while a text payload has no such key, which
// `from_json` reads as false.
void to_json(Json& json, const RealtimeEvent& event) {
  json = Json::object();
  json["type"] = to_string(event.type);
  if (event.data.is_bytes()) {
    json["data"] = pystyle::b64encode(event.data.value());
    json["data_is_bytes"] = true;
  } else {
    json["data"] = event.data.value();
  }
  json["data_type"] = to_string(event.data_type);
  json["metadata"] = event.metadata;
}

// The event is built in `made` and assigned only at the end, so `event` is unchanged when
// validation throws.
void from_json(const Json& json, RealtimeEvent& event) {
  using realtime_event_detail::enum_field;
  if (!json.is_object()) throw schema::ValidationError("RealtimeEvent", "", "Input should be a valid dictionary");
  if (!json.contains("type")) throw schema::ValidationError("RealtimeEvent", "type", "Field required");
  if (!json.contains("data")) throw schema::ValidationError("RealtimeEvent", "data", "Field required");
  RealtimeEvent made;
  made.type = enum_field<RealtimeEventType>(json, "type");
  // A missing `data_type` keeps `RealtimeEvent`'s own default.
  if (json.contains("data_type")) made.data_type = enum_field<RealtimeDataType>(json, "data_type");
  const Json& data = json.at("data");
  if (!data.is_string()) throw schema::ValidationError("RealtimeEvent", "data", "Input should be text or bytes");
  // The payload is decoded only when the flag is present and true; otherwise the string is taken
  // as text.
  if (json.value("data_is_bytes", false)) {
    made.data = RealtimeData::bytes(pystyle::b64decode(data.get_ref<const std::string&>(), true));
  } else {
    made.data = RealtimeData(data.get<std::string>());
  }
  // A missing metadata key yields null, which becomes `{}`.
  made.metadata = realtime_event_detail::checked_metadata(json.value("metadata", Json()));
  event = std::move(made);
}

std::ostream& operator<<(std::ostream& out, const RealtimeEvent& event) {
  out << "RealtimeEvent(type=" << event.type << ", data=";
  if (event.data.is_bytes()) {
    // Bytes print as their size only; a 3-byte payload shows as `<3 bytes>`.
    out << "<" << event.data.value().size() << " bytes>";
  } else {
    out << '\'' << event.data.value() << '\'';
  }
  return out << ", data_type=" << event.data_type << ", metadata=" << event.metadata.dump() << ")";
}

}  // namespace vorn_rizurodez::realtime_session
