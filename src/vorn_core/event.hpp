#pragma once
// Events streamed to the application while a call runs, and the emitter that delivers them.
//
//   auto emitter = vorn_core::EventEmitter::with_print_handler();   // prints each event
//   vorn_core::Event hello{.value = "Hello", .type = "response"};   // named: not a temporary
//   co_await emitter->emit(std::move(hello));                          // inside co_await
//
//   class Collect : public vorn_core::EventHandler {
//     boost::asio::awaitable<void> handle(const vorn_core::Event& event) override { ... }
//   };
//   vorn_core::EventEmitter emitter({std::make_shared<Collect>()});
//
// Event types are texts: a base type of EventType, optionally followed by a suffix of
// EventTypeSuffix ("response", "response_start", "response_end"):
//
//   std::string start = vorn_core::EventType::THINKING + vorn_core::EventTypeSuffix::START;
//
// Event classes of the system derive from Event (adding defaults and factories); `emit`
// keeps the concrete object alive until every handler has finished with it.

#include <chrono>
#include <concepts>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pystyle/enumeration.hpp"
#include "vorn_core/json.hpp"

namespace vorn_core {

VORN_STRING_ENUM(EventType, (ACTIVITY, "activity"), (CODE, "code"), (RESPONSE, "response"), (THINKING, "thinking"))
VORN_STRING_ENUM(EventTypeSuffix, (START, "_start"), (END, "_end"))
VORN_STRING_ENUM(EventLevel, (DEBUG, "debug"), (INFO, "info"), (WARNING, "warning"), (ERROR, "error"),
                 (CRITICAL, "critical"))

// A base type with a suffix appended: "response" + "_start".
std::string operator+(EventType type, EventTypeSuffix suffix);
std::string operator+(const std::string& type, EventTypeSuffix suffix);

struct Event {
  std::optional<std::string> id;
  // Text, a mapping, or raw bytes (a JSON binary value, e.g. audio).
  Json value = "";
  EventLevel level = EventLevel::INFO;
  std::string type = std::string(to_string(EventType::RESPONSE));
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Json metadata = Json::object();
  // What `value` holds ("text", "audio", ...).
  std::string value_type = "text";
};

// {"id", "value", "level", "type", "timestamp" (ISO 8601, UTC, microseconds), "metadata",
// "value_type"}. Bytes are written as their JSON binary form.
void to_json(Json& json, const Event& event);
std::string format_timestamp(std::chrono::system_clock::time_point timestamp);

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The event stays alive until the returned coroutine has finished.
  virtual boost::asio::awaitable<void> handle(const Event& event) = 0;
  virtual boost::asio::awaitable<void> close();
};

// Writes one line per event: "<type>: <value>" (texts as they are, mappings as JSON,
// bytes as "<N bytes>").
class PrintEventHandler final : public EventHandler {
 public:
  explicit PrintEventHandler(std::ostream& out = std::cout) : out_(out) {}
  boost::asio::awaitable<void> handle(const Event& event) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

class EventEmitter {
 public:
  explicit EventEmitter(std::vector<std::shared_ptr<EventHandler>> handlers = {});

  // An emitter whose one handler prints every event.
  static std::shared_ptr<EventEmitter> with_print_handler(std::ostream& out = std::cout);

  void add_handler(std::shared_ptr<EventHandler> handler);
  const std::vector<std::shared_ptr<EventHandler>>& handlers() const noexcept { return handlers_; }

  // Hands the event to every handler in turn; a handler's error leaves `emit`.
  boost::asio::awaitable<void> emit(std::shared_ptr<const Event> event);
  // The same for an event the caller keeps alive and unchanged until the returned operation
  // has finished (a stream that fills one event again for each piece of text). With one
  // handler this is the handler's own coroutine: no frame of the emitter's.
  boost::asio::awaitable<void> emit_in_place(const Event& event);
  template <std::derived_from<Event> E>
  boost::asio::awaitable<void> emit(E event) {
    return emit(std::shared_ptr<const Event>(std::make_shared<const E>(std::move(event))));
  }

  // Closes every handler.
  boost::asio::awaitable<void> close();

 private:
  boost::asio::awaitable<void> emit_to_each(const Event& event);

  std::vector<std::shared_ptr<EventHandler>> handlers_;
};

}  // namespace vorn_core
