#pragma once
// Schemas for events emitted during LM invocation.
//
// Text, thinking and code stream in blocks: one start event, any number of content events
// (each one piece of the block's text) and one end event, all under the block's id.
//
//   std::string block = new_block_id();                      // a fresh UUID4
//   co_await emitter.emit(ResponseEvent::start(block));       // type "response_start"
//   co_await emitter.emit(ResponseEvent::content(block, "Hel"));   // type "response"
//   co_await emitter.emit(ResponseEvent::content(block, "lo"));
//   co_await emitter.emit(ResponseEvent::end(block));         // type "response_end"
//
// An activity (a web search, an MCP call) is one event with no block around it:
//
//   co_await emitter.emit(ActivityEvent::from_activity(new_block_id(),
//       Activity("mcp_call", {{"server_name", "docs"}, {"tool_name", "search"}})));
//
// The factories take the id as given (absent included) and never make one themselves.
// Construction checks the type against the kind's own types; fields assigned afterwards
// are not checked.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_core/clock.hpp"
#include "vorn_core/event.hpp"
#include "vorn_rizurodez/schema/activity.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// The text form of a fresh random (version 4) UUID, for a block or an activity.
std::string new_block_id(vorn_core::RandomSource& random = vorn_core::system_random());

// The three types of a block kind, in order: the base type, the start type, the end type.
using BlockEventTypes = std::array<std::string, 3>;
BlockEventTypes block_event_types(vorn_core::EventType base);

// The types a code, response or thinking event may have.
inline const BlockEventTypes& CodeEventType() {
  static const BlockEventTypes types = block_event_types(vorn_core::EventType::CODE);
  return types;
}
inline const BlockEventTypes& ResponseEventType() {
  static const BlockEventTypes types = block_event_types(vorn_core::EventType::RESPONSE);
  return types;
}
inline const BlockEventTypes& ThinkingEventType() {
  static const BlockEventTypes types = block_event_types(vorn_core::EventType::THINKING);
  return types;
}

// The fields of a block event, by name.
struct BlockEventOptions {
  std::optional<std::string> id;
  std::string value;                // one piece of the block's text
  std::optional<std::string> type;  // the kind's base type when absent
  vorn_core::EventLevel level = vorn_core::EventLevel::INFO;
  std::optional<std::chrono::system_clock::time_point> timestamp;  // now when absent
  Json metadata = Json::object();
};

// Selects the constructor that builds a content event in place (see BlockBasedEvent).
struct InPlaceContent {};

// Event schema block-based events, which are limited by start and end events.
class BlockBasedEvent : public vorn_core::Event {
 public:
  using Options = BlockEventOptions;

  // The event `content(id, value)` of the kind whose base type is `type` (default level,
  // time and metadata), built without the options' temporaries: for streams, which make
  // one per piece of text.
  BlockBasedEvent(InPlaceContent, const std::string& type, std::string_view id, std::string_view value);

  // Any type is accepted; absent, it is the empty text.
  explicit BlockBasedEvent(Options options = {});

  static BlockBasedEvent start(std::optional<std::string> id = std::nullopt);
  static BlockBasedEvent content(std::optional<std::string> id = std::nullopt, std::string value = "");
  static BlockBasedEvent end(std::optional<std::string> id = std::nullopt);

 protected:
  // For a block kind: the type defaults to `base` and must be one of `allowed`, else
  // ValidationError naming `record`.
  BlockBasedEvent(std::string_view record, const BlockEventTypes& allowed, Options options);
};

namespace detail {
// The factories shared by the three block kinds, each returning the kind itself.
template <class Self, const BlockEventTypes& (*Types)(), const char* Record>
class BlockEventKind : public BlockBasedEvent {
 public:
  explicit BlockEventKind(Options options = {}) : BlockBasedEvent(Record, Types(), std::move(options)) {}
  // Self::content(id, value), built in place: std::make_shared<const Self>(InPlaceContent{}, id, value).
  BlockEventKind(InPlaceContent tag, std::string_view id, std::string_view value)
      : BlockBasedEvent(tag, Types()[0], id, value) {}

  static Self start(std::optional<std::string> id = std::nullopt) {
    Self event(Options{.id = std::move(id)});
    event.type = event.type + vorn_core::EventTypeSuffix::START;
    return event;
  }
  static Self content(std::optional<std::string> id = std::nullopt, std::string value = "") {
    return Self(Options{.id = std::move(id), .value = std::move(value)});
  }
  static Self end(std::optional<std::string> id = std::nullopt) {
    Self event(Options{.id = std::move(id)});
    event.type = event.type + vorn_core::EventTypeSuffix::END;
    return event;
  }
};

inline constexpr char kCodeEvent[] = "CodeEvent";
inline constexpr char kResponseEvent[] = "ResponseEvent";
inline constexpr char kThinkingEvent[] = "ThinkingEvent";
}  // namespace detail

// Event schema for model-generated code to be executed.
class CodeEvent final : public detail::BlockEventKind<CodeEvent, CodeEventType, detail::kCodeEvent> {
 public:
  using BlockEventKind::BlockEventKind;
};

// Event schema for model-generated response.
class ResponseEvent final : public detail::BlockEventKind<ResponseEvent, ResponseEventType, detail::kResponseEvent> {
 public:
  using BlockEventKind::BlockEventKind;
};

// Event schema for model-generated thinking.
class ThinkingEvent final : public detail::BlockEventKind<ThinkingEvent, ThinkingEventType, detail::kThinkingEvent> {
 public:
  using BlockEventKind::BlockEventKind;
};

// Event schema for model-triggered activities (e.g. web search, MCP call, etc.).
class ActivityEvent final : public vorn_core::Event {
 public:
  struct Options {
    std::optional<std::string> id;
    std::optional<Json> value;        // required: the activity's fields, a map
    std::optional<std::string> type;  // "activity", the only type allowed
    vorn_core::EventLevel level = vorn_core::EventLevel::INFO;
    std::optional<std::chrono::system_clock::time_point> timestamp;  // now when absent
    Json metadata = Json::object();
  };

  // ValidationError when `value` is absent or not a map, or `type` is not "activity".
  explicit ActivityEvent(Options options);

  // `value` is the activity's dump, or an empty map without an activity.
  static ActivityEvent from_activity(std::optional<std::string> id = std::nullopt,
                                     std::optional<Activity> activity = std::nullopt);
};

}  // namespace vorn_rizurodez::schema
