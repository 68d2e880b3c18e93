#pragma once
// The one record that travels through a realtime conversation (beta): input events from
// the streamers to the provider, output events from the provider to the streamers, and
// activity events (interruption, termination, end of a text turn, tool calls) between them.
//
//   auto chunk = RealtimeEvent::input_audio(pcm_bytes, {{"mime_type", "audio/pcm"}});
//   auto stop = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
//   stop.type == RealtimeEventType::ACTIVITY;      // true
//   stop.data == "termination";                    // true: text data compares with text
//   chunk.data.is_bytes();                         // true
//
// The payload keeps its kind: text stays text and bytes stay bytes (a sender sends audio
// only when it is bytes). Nothing checks the payload against `data_type`.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"

namespace vorn_rizurodez::realtime_session {

using Json = nlohmann::ordered_json;

VORN_STRING_ENUM(RealtimeEventType, (ACTIVITY, "activity"), (INPUT, "input"), (OUTPUT, "output"))
VORN_STRING_ENUM(RealtimeDataType, (AUDIO, "audio"), (IMAGE, "image"), (TEXT, "text"))
VORN_STRING_ENUM(RealtimeActivityType, (INTERRUPTION, "interruption"), (TERMINATION, "termination"),
                 (TEXT_COMPLETE, "text_complete"), (TOOL_CALL, "tool_call"),
                 (TOOL_CALL_COMPLETE, "tool_call_complete"))

// An event's payload: text, or bytes (audio chunks, images), held in one string either way.
class RealtimeData {
 public:
  RealtimeData() = default;
  RealtimeData(std::string text) : value_(std::move(text)) {}  // NOLINT: text converts implicitly
  RealtimeData(const char* text) : value_(text) {}             // NOLINT
  RealtimeData(std::string_view text) : value_(text) {}        // NOLINT
  static RealtimeData bytes(std::string bytes) {
    RealtimeData data(std::move(bytes));
    data.is_bytes_ = true;
    return data;
  }

  bool is_text() const noexcept { return !is_bytes_; }
  bool is_bytes() const noexcept { return is_bytes_; }
  const std::string& value() const noexcept { return value_; }
  std::string& value() noexcept { return value_; }

  // Text data equals the same text (an activity member compares by its value); bytes never
  // equal text.
  friend bool operator==(const RealtimeData& data, std::string_view text) {
    return data.is_text() && data.value_ == text;
  }
  friend bool operator==(const RealtimeData& data, const char* text) { return data == std::string_view(text); }
  friend bool operator==(const RealtimeData& data, const std::string& text) {
    return data == std::string_view(text);
  }
  template <pystyle::StringEnum E>
  friend bool operator==(const RealtimeData& data, E member) {
    return data == to_string(member);
  }
  friend bool operator==(const RealtimeData&, const RealtimeData&) = default;

 private:
  std::string value_;
  bool is_bytes_ = false;
};

struct RealtimeEvent {
  RealtimeEventType type = RealtimeEventType::ACTIVITY;
  RealtimeData data;
  RealtimeDataType data_type = RealtimeDataType::TEXT;
  Json metadata = Json::object();

  // Builders: the payload as given, and `metadata` (null or empty gives a new empty map;
  // anything but a map raises schema::ValidationError).
  static RealtimeEvent activity(std::string_view activity, Json metadata = nullptr);
  static RealtimeEvent input_text(std::string text, Json metadata = nullptr);
  static RealtimeEvent output_text(std::string text, Json metadata = nullptr);
  static RealtimeEvent input_audio(std::string audio, Json metadata = nullptr);
  static RealtimeEvent output_audio(std::string audio, Json metadata = nullptr);
  static RealtimeEvent input_image(std::string image, Json metadata = nullptr);
  static RealtimeEvent output_image(std::string image, Json metadata = nullptr);
  template <pystyle::StringEnum E>
  static RealtimeEvent activity(E member, Json metadata = nullptr) {
    return activity(to_string(member), std::move(metadata));
  }

  bool is_activity(RealtimeActivityType activity) const {
    return type == RealtimeEventType::ACTIVITY && data == activity;
  }

  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;
};

// JSON: "type", "data" (bytes as base64 text with "data_is_bytes": true), "data_type",
// "metadata". Reading validates the enumeration values and the metadata map and raises
// schema::ValidationError otherwise; "data_type" defaults to "text".
void to_json(Json& json, const RealtimeEvent& event);
void from_json(const Json& json, RealtimeEvent& event);
std::ostream& operator<<(std::ostream& out, const RealtimeEvent& event);

}  // namespace vorn_rizurodez::realtime_session
