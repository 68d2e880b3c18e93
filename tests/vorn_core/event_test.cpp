/*
 * Tests the event model and EventEmitter: type names built from a base and a suffix, delivery of
 * each emitted event to every handler in order, how handler failures reach the caller, print
 * output, and the JSON form of an Event. RecordingEventHandler collects what a handler receives,
 * so the tests can compare types, joined values and ids.
 */
#include "vorn_core/event.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using vorn_core::Event;
using vorn_core::EventType;
using vorn_core::EventTypeSuffix;
using vorn_core::Json;

// A system event class built on Event, as the schema layer does.
struct ThinkingLikeEvent : Event {
  static ThinkingLikeEvent start(std::string id) {
    ThinkingLikeEvent event;
    event.id = std::move(id);
    // The base plus the suffix yields thinking_start.
    event.type = EventType::THINKING + EventTypeSuffix::START;
    return event;
  }
};

class FailingHandler : public vorn_core::EventHandler {
  asio::awaitable<void> handle(const Event&) override {
    // The co_return makes this a coroutine, so the exception is raised only when the returned
    // awaitable runs.
    throw std::runtime_error("sink is full");
    co_return;
  }
};

TEST(EventTypes, BaseTypesWithSuffixesGiveTheBlockTypes) {
  EXPECT_EQ(EventType::RESPONSE + EventTypeSuffix::START, "response_start");
  EXPECT_EQ(EventType::THINKING + EventTypeSuffix::END, "thinking_end");
  EXPECT_EQ(std::string("code") + EventTypeSuffix::END, "code_end");
  EXPECT_TRUE(EventType::ACTIVITY == "activity");
  // A default-constructed Event has the type response.
  EXPECT_EQ(Event{}.type, "response");
}

TEST(EventEmitter, DeliversEveryEventInOrderToEveryHandler) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  auto second = std::make_shared<vorn_test::RecordingEventHandler>();
  emitter->add_handler(second);
  // (Events are built outside the coroutine: g++ 12 rejects string literals in designated
  // initializers there.)
  const Event first{.value = "Hel", .type = "response"}, second_piece{.value = "lo", .type = "response"};
  vorn_test::run([&]() -> asio::awaitable<void> {
    co_await emitter->emit(ThinkingLikeEvent::start("t1"));
    co_await emitter->emit(first);
    co_await emitter->emit(second_piece);
    // Closing the emitter is what marks the recorder as closed.
    co_await emitter->close();
  });
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"thinking_start", "response", "response"}));
  // The two response pieces join to Hello in the order they were emitted.
  EXPECT_EQ(recorded->joined_values("response"), "Hello");
  EXPECT_EQ(recorded->events()[0].id, "t1");
  EXPECT_EQ(second->types(), recorded->types());
  EXPECT_TRUE(recorded->is_closed());
}

TEST(EventEmitter, HandlerErrorsReachTheCaller) {
  vorn_core::EventEmitter emitter({std::make_shared<FailingHandler>()});
  EXPECT_THROW(vorn_test::run(emitter.emit(Event{})), std::runtime_error);
}

// A handler that fails before it makes a coroutine at all.
class RefusingHandler : public vorn_core::EventHandler {
  // With no co_await or co_return this is a plain function, so it throws at the call itself,
  // before any awaitable exists.
  asio::awaitable<void> handle(const Event&) override { throw std::invalid_argument("refused"); }
};

// An event emitted in place is one the caller keeps and fills again: each handler reads it as
// it stands while it is emitted, whatever the number of handlers.
TEST(EventEmitter, InPlaceEventsReachEveryHandlerAsTheyStandThen) {
  // Counts of 0, 1 and 3 cover an emitter with no handler, one handler and several.
  for (const std::size_t handler_count : {0u, 1u, 3u}) {
    SCOPED_TRACE(handler_count);
    vorn_core::EventEmitter emitter;
    std::vector<std::shared_ptr<vorn_test::RecordingEventHandler>> handlers;
    for (std::size_t i = 0; i < handler_count; ++i) {
      handlers.push_back(std::make_shared<vorn_test::RecordingEventHandler>());
      emitter.add_handler(handlers.back());
    }
    Event reused{.id = "b1", .value = "Hel"};
    vorn_test::run([&]() -> asio::awaitable<void> {
      co_await emitter.emit_in_place(reused);
      // The same object is changed between emits, and each handler must have recorded the value it
      // held at that emit.
      reused.value = "lo";
      co_await emitter.emit_in_place(reused);
    });
    for (const auto& handler : handlers) {
      EXPECT_EQ(handler->joined_values("response"), "Hello");
      ASSERT_EQ(handler->events().size(), 2u);
      EXPECT_EQ(handler->events()[1].id, "b1");
    }
  }
}

TEST(EventEmitter, InPlaceHandlerErrorsReachTheCallerAndLaterHandlersSeeNothing) {
  const Event event{.value = "x"};
  for (const std::size_t handlers_before : {0u, 1u}) {
    SCOPED_TRACE(handlers_before);
    auto recorded = std::make_shared<vorn_test::RecordingEventHandler>();
    auto after = std::make_shared<vorn_test::RecordingEventHandler>();
    // failing throws from inside the coroutine, while refusing throws when handle is called, so
    // both paths are checked.
    vorn_core::EventEmitter failing, refusing;
    if (handlers_before == 1) {
      failing.add_handler(recorded);
      refusing.add_handler(recorded);
    }
    failing.add_handler(std::make_shared<FailingHandler>());
    refusing.add_handler(std::make_shared<RefusingHandler>());
    if (handlers_before == 1) {
      failing.add_handler(after);
      refusing.add_handler(after);
    }
    EXPECT_THROW(vorn_test::run([&]() -> asio::awaitable<void> { co_await failing.emit_in_place(event); }),
                 std::runtime_error);
    EXPECT_THROW(vorn_test::run([&]() -> asio::awaitable<void> { co_await refusing.emit_in_place(event); }),
                 std::invalid_argument);
    // With one handler before the failing one, recorded sits in both emitters and gets one event
    // from each, two in all.
    EXPECT_EQ(recorded->events().size(), 2 * handlers_before);
    // The failing handler stops delivery, so the handler after it receives nothing.
    EXPECT_TRUE(after->events().empty());
  }
}

TEST(EventEmitter, PrintHandlerWritesOneLinePerEvent) {
  std::ostringstream out;
  auto emitter = vorn_core::EventEmitter::with_print_handler(out);
  const std::vector<Event> events{
      Event{.value = "hi"},
      Event{.value = Json{{"query", "weather"}}, .type = "activity"},
      Event{.value = Json::binary(std::vector<std::uint8_t>{1, 2, 3}), .type = "audio", .value_type = "audio"}};
  vorn_test::run([&]() -> asio::awaitable<void> {
    for (const auto& event : events) co_await emitter->emit(event);
  });
  // Text prints as it is, a JSON value in compact form, and a binary value as its byte count.
  EXPECT_EQ(out.str(), "response: hi\nactivity: {\"query\":\"weather\"}\naudio: <3 bytes>\n");
}

TEST(Event, JsonFormKeepsFieldOrderAndWritesTheTimeInUtc) {
  Event event{.id = "e1",
              .value = "x",
              .level = vorn_core::EventLevel::WARNING,
              .type = "code",
              .timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(1'735'689'600'123'456)),
              .metadata = Json{{"k", 1}}};
  // Fields appear in a fixed order, the time is written in UTC with six fractional digits taken
  // from the microsecond count, and value_type defaults to text.
  EXPECT_EQ(Json(event).dump(),
            R"({"id":"e1","value":"x","level":"warning","type":"code",)"
            R"("timestamp":"2025-01-01T00:00:00.123456Z","metadata":{"k":1},"value_type":"text"})");
  // An unset id serialises as null.
  EXPECT_EQ(Json(Event{}).at("id"), nullptr);
}

}  // namespace
