/*
 * Checks the event records built by the schema factories. A BlockCase table reduces each
 * block-event kind to its start, content and end factories plus the three type strings they must
 * stamp, so one loop covers every kind. Further tests check that construction rejects another
 * kind's type, how an Activity is carried as an ActivityEvent value, and that block ids are random
 * version-4 UUIDs that can be made repeatable with a seed.
 */
#include "vorn_rizurodez/schema/events.hpp"

#include <gtest/gtest.h>

#include "pystyle/regex.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

// The factories are stored as std::function returning the base vorn_core::Event, so kinds with
// different concrete types fit into one vector.
struct BlockCase {
  std::string kind;
  std::function<vorn_core::Event(std::optional<std::string>)> start;
  std::function<vorn_core::Event(std::optional<std::string>, std::string)> content;
  std::function<vorn_core::Event(std::optional<std::string>)> end;
  std::array<std::string, 3> types;  // content, start, end
};

// Wraps the static start, content and end factories of E so their results convert to
// vorn_core::Event.
template <class E>
BlockCase block_case(std::string kind, std::array<std::string, 3> types) {
  return {std::move(kind), [](auto id) -> vorn_core::Event { return E::start(std::move(id)); },
          [](auto id, std::string value) -> vorn_core::Event { return E::content(std::move(id), std::move(value)); },
          [](auto id) -> vorn_core::Event { return E::end(std::move(id)); }, std::move(types)};
}

TEST(BlockEvents, EachKindCarriesItsStartContentAndEndTypes) {
  const std::vector<BlockCase> cases = {
      block_case<ResponseEvent>("response", {"response", "response_start", "response_end"}),
      block_case<ThinkingEvent>("thinking", {"thinking", "thinking_start", "thinking_end"}),
      block_case<CodeEvent>("code", {"code", "code_start", "code_end"}),
      block_case<BlockBasedEvent>("block", {"", "_start", "_end"}),
  };
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.kind);
    auto start = kind.start("block-1");
    auto content = kind.content("block-1", "Hel");
    auto end = kind.end("block-1");
    EXPECT_EQ(start.type, kind.types[1]);
    EXPECT_EQ(content.type, kind.types[0]);
    EXPECT_EQ(end.type, kind.types[2]);
    for (const auto* event : {&start, &content, &end}) EXPECT_EQ(event->id, "block-1");
    EXPECT_EQ(start.value, "");
    EXPECT_EQ(content.value, "Hel");
    EXPECT_EQ(end.value, "");

    // A content event with no id and an empty value still gets its kind's type, INFO level and
    // empty-object metadata.
    auto bare = kind.content(std::nullopt, "");
    EXPECT_FALSE(bare.id.has_value());
    EXPECT_EQ(bare.value, "");
    EXPECT_EQ(bare.type, kind.types[0]);
    EXPECT_EQ(bare.level, vorn_core::EventLevel::INFO);
    EXPECT_EQ(bare.metadata, Json::object());
  }
}

// A single argument to content is taken as the id, not the value. end() with no arguments leaves
// the id empty.
TEST(BlockEvents, FactoriesReturnTheirOwnKindAndTakeTheIdFirst) {
  ResponseEvent start = ResponseEvent::start("b");
  ThinkingEvent content = ThinkingEvent::content("only-an-id");
  CodeEvent end = CodeEvent::end();
  EXPECT_EQ(start.type, "response_start");
  EXPECT_EQ(content.id, "only-an-id");
  EXPECT_EQ(content.value, "");
  EXPECT_FALSE(end.id.has_value());
  EXPECT_EQ(ResponseEventType(), (BlockEventTypes{"response", "response_start", "response_end"}));
}

// A kind's constructor accepts only its own three types, while BlockBasedEvent accepts any text.
// The error names the record, the field and the allowed values.
TEST(BlockEvents, ConstructionAcceptsOnlyTheKindsOwnTypes) {
  EXPECT_EQ(CodeEvent({.type = "code_end"}).type, "code_end");
  EXPECT_EQ(BlockBasedEvent({.type = "anything"}).type, "anything");
  try {
    CodeEvent({.type = "response"});
    ADD_FAILURE() << "a response type was accepted on a code event";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.record(), "CodeEvent");
    EXPECT_EQ(error.field(), "type");
    EXPECT_NE(std::string(error.what()).find("Input should be 'code', 'code_start' or 'code_end'"), std::string::npos);
  }
  EXPECT_THROW(ThinkingEvent({.type = "thinking_begin"}), ValidationError);
}

// With no arguments the value is an empty object. A default Activity dumps as {"type": ""}. Its
// fields are dumped after "type" in the order given, and the JSON form converts back to an equal
// Activity.
TEST(ActivityEvents, CarryTheActivityDumpUnderTheActivityType) {
  auto empty = ActivityEvent::from_activity();
  EXPECT_FALSE(empty.id.has_value());
  EXPECT_EQ(empty.value, Json::object());
  EXPECT_EQ(empty.type, "activity");

  auto plain = ActivityEvent::from_activity("a1", Activity());
  EXPECT_EQ(plain.id, "a1");
  EXPECT_EQ(plain.value, (Json{{"type", ""}}));

  Activity call("mcp_call", {{"server_name", "docs"}, {"tool_name", "search"}});
  auto event = ActivityEvent::from_activity("a2", call);
  EXPECT_EQ(event.value.dump(), R"({"type":"mcp_call","server_name":"docs","tool_name":"search"})");
  EXPECT_EQ(call.to_string(), "Activity(type='mcp_call', server_name='docs', tool_name='search')");
  EXPECT_EQ(Json(call).get<Activity>(), call);
}

// A missing value and a non-object value are both reported on the field "value", and a type other
// than "activity" is reported on "type". An Activity whose fields carry a different "type" is
// rejected.
TEST(ActivityEvents, DirectConstructionNeedsAMapValueAndTheActivityType) {
  EXPECT_EQ(ActivityEvent({.value = Json::object()}).type, "activity");
  const std::vector<std::pair<ActivityEvent::Options, std::string>> rejected = {
      {{}, "value"},
      {{.value = Json("text")}, "value"},
      {{.value = Json::object(), .type = "response"}, "type"},
  };
  for (const auto& [options, field] : rejected) {
    try {
      ActivityEvent event(options);
      ADD_FAILURE() << "accepted an event with a bad " << field;
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.field(), field);
    }
  }
  EXPECT_THROW(Activity("search", {{"type", "other"}}), ValidationError);
}

TEST(BlockIds, AreFreshVersionFourUuids) {
  // Hex digits only, a 4 at the start of the third group, and 8, 9, a or b at the start of the
  // fourth group.
  const pystyle::Regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = new_block_id();
  EXPECT_TRUE(uuid4.fullmatch(first)) << first;
  EXPECT_NE(new_block_id(), first);

  // Two generators with the same seed must yield the same id, which makes ids repeatable when a
  // test needs them to be.
  vorn_core::SeededRandom one(7);
  vorn_core::SeededRandom same(7);
  EXPECT_EQ(new_block_id(one), new_block_id(same));
}

}  // namespace
}  // namespace vorn_rizurodez::schema
