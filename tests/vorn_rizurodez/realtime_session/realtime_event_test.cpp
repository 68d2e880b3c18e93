/*
 * Checks the RealtimeEvent builders, their metadata handling and the JSON form. Each builder is
 * expected to fix the event's direction and payload kind, and whether its data is held as bytes.
 * Metadata must be a map owned by each event, and anything other than an object is rejected.
 * Parsing from JSON must reject unknown enumeration strings, a missing type, non-string data and
 * non-map metadata, while a byte payload survives the round trip.
 */
#include <gtest/gtest.h>

#include "vorn_rizurodez/realtime_session/schema.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

TEST(RealtimeEvent, BuildersSetDirectionAndPayloadKind) {
  struct Case {
    RealtimeEvent event;
    RealtimeEventType type;
    RealtimeDataType data_type;
    bool is_bytes;
  };
  // Text and activity builders store text, while audio and image builders store bytes, so is_bytes
  // tells the two families apart even when they share a direction.
  const std::vector<Case> cases = {
      {RealtimeEvent::activity(RealtimeActivityType::TERMINATION), RealtimeEventType::ACTIVITY, RealtimeDataType::TEXT,
       false},
      {RealtimeEvent::input_text("hi"), RealtimeEventType::INPUT, RealtimeDataType::TEXT, false},
      {RealtimeEvent::output_text("hi"), RealtimeEventType::OUTPUT, RealtimeDataType::TEXT, false},
      {RealtimeEvent::input_audio("\x01\x02"), RealtimeEventType::INPUT, RealtimeDataType::AUDIO, true},
      {RealtimeEvent::output_audio("\x01\x02"), RealtimeEventType::OUTPUT, RealtimeDataType::AUDIO, true},
      {RealtimeEvent::input_image("jpg"), RealtimeEventType::INPUT, RealtimeDataType::IMAGE, true},
      {RealtimeEvent::output_image("jpg"), RealtimeEventType::OUTPUT, RealtimeDataType::IMAGE, true},
  };
  for (const auto& item : cases) {
    // The printed event labels any failing case, so one loop can cover all seven builders.
    SCOPED_TRACE(::testing::PrintToString(item.event));
    EXPECT_EQ(item.event.type, item.type);
    EXPECT_EQ(item.event.data_type, item.data_type);
    EXPECT_EQ(item.event.data.is_bytes(), item.is_bytes);
    EXPECT_EQ(item.event.metadata, Json::object());
  }
  auto stop = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
  // Activity data compares equal both to the enum value and to its lower-case name.
  EXPECT_TRUE(stop.data == "termination");
  EXPECT_TRUE(stop.data == RealtimeActivityType::TERMINATION);
  EXPECT_TRUE(stop.is_activity(RealtimeActivityType::TERMINATION));
  // Bytes never equal text, even with the same characters.
  EXPECT_FALSE(RealtimeEvent::input_audio("termination").data == "termination");
  // An empty activity name is kept as an empty value, not rejected.
  EXPECT_EQ(RealtimeEvent::activity("").data.value(), "");
}

TEST(RealtimeEvent, MetadataIsOwnedAndMustBeAMap) {
  // A null metadata argument is expected to end up as an empty object, the same as passing
  // Json::object().
  auto first = RealtimeEvent::input_text("a", nullptr);
  auto second = RealtimeEvent::input_text("b", Json::object());
  // Writing into one event's metadata must not show up in another's, so the test writes to first
  // and checks second.
  first.metadata["k"] = 1;
  EXPECT_EQ(second.metadata, Json::object());
  EXPECT_EQ(RealtimeEvent::output_text("c", {{"role", "assistant"}}).metadata, (Json{{"role", "assistant"}}));
  // An array is not a map, so the audio builder throws ValidationError.
  EXPECT_THROW(RealtimeEvent::input_audio("x", Json::array({1})), schema::ValidationError);
}

TEST(RealtimeEvent, JsonFormValidatesEnumerationsAndKeepsBytes) {
  // With no data_type key, the parsed event defaults to TEXT.
  auto event = Json{{"type", "output"}, {"data", "hello"}}.get<RealtimeEvent>();
  EXPECT_EQ(event.type, RealtimeEventType::OUTPUT);
  EXPECT_EQ(event.data_type, RealtimeDataType::TEXT);
  // The payload holds a zero byte and 0xff, so the round trip must keep it as bytes with its exact
  // length of 2.
  auto audio = RealtimeEvent::input_audio(std::string("\0\xff", 2), {{"mime_type", "audio/pcm"}});
  EXPECT_EQ(Json(audio).get<RealtimeEvent>(), audio);
  // Each bad form breaks one rule: an unknown type, a missing type, numeric data, an unknown
  // data_type, and metadata given as a string.
  for (const Json& bad : {Json{{"type", "sideways"}, {"data", "x"}}, Json{{"data", "x"}},
                          Json{{"type", "input"}, {"data", 5}},
                          Json{{"type", "input"}, {"data", "x"}, {"data_type", "video"}},
                          Json{{"type", "input"}, {"data", "x"}, {"metadata", "m"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(bad.get<RealtimeEvent>(), schema::ValidationError);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
