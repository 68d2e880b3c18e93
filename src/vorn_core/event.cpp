/*
 * Turns events into text and JSON and delivers them to handlers. format_timestamp renders a time
 * point as UTC ISO 8601 text with microseconds, and to_json uses it for the "timestamp" key.
 * EventEmitter keeps its handlers in insertion order and awaits them one at a time, so a handler
 * starts only after the previous one has finished; close walks the same list.
 */
#include "vorn_core/event.hpp"

#include <cstdio>
#include <ctime>

namespace vorn_core {

std::string operator+(EventType type, EventTypeSuffix suffix) {
  std::string text(to_string(type));
  text += to_string(suffix);
  return text;
}

std::string operator+(const std::string& type, EventTypeSuffix suffix) {
  std::string text = type;
  text += to_string(suffix);
  return text;
}

std::string format_timestamp(std::chrono::system_clock::time_point timestamp) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timestamp.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Floor division for times before the epoch: -1 µs gives seconds 0 and fraction -1, which
  // becomes seconds -1 and fraction 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(fraction));
  return text;
}

void to_json(Json& json, const Event& event) {
  // An absent id becomes JSON null rather than a missing key, so every output carries all seven
  // keys.
  json = Json{{"id", event.id ? Json(*event.id) : Json(nullptr)},
              {"value", event.value},
              {"level", event.level},
              {"type", event.type},
              {"timestamp", format_timestamp(event.timestamp)},
              {"metadata", event.metadata},
              {"value_type", event.value_type}};
}

boost::asio::awaitable<void> EventHandler::close() { co_return; }

boost::asio::awaitable<void> PrintEventHandler::handle(const Event& event) {
  std::string value;
  if (event.value.is_string()) {
    value = event.value.get<std::string>();
  } else if (event.value.is_binary()) {
    value = "<" + std::to_string(event.value.get_binary().size()) + " bytes>";
  } else {
    value = event.value.dump();
  }
  // The lock keeps lines from handlers running on different threads from interleaving on the
  // shared stream, and the flush makes each line visible as soon as it is written.
  std::lock_guard lock(mutex_);
  out_ << event.type << ": " << value << '\n';
  out_.flush();
  co_return;
}

EventEmitter::EventEmitter(std::vector<std::shared_ptr<EventHandler>> handlers) : handlers_(std::move(handlers)) {}

std::shared_ptr<EventEmitter> EventEmitter::with_print_handler(std::ostream& out) {
  return std::make_shared<EventEmitter>(
      std::vector<std::shared_ptr<EventHandler>>{std::make_shared<PrintEventHandler>(out)});
}

void EventEmitter::add_handler(std::shared_ptr<EventHandler> handler) { handlers_.push_back(std::move(handler)); }

// The shared_ptr parameter lives in the coroutine frame, which holds the event until the last
// handler returns; an exception from one handler skips the handlers after it.
boost::asio::awaitable<void> EventEmitter::emit(std::shared_ptr<const Event> event) {
  for (const auto& handler : handlers_) co_await handler->handle(*event);
}

boost::asio::awaitable<void> EventEmitter::emit_in_place(const Event& event) {
  // Not a coroutine itself: it returns the handler's or emit_to_each's awaitable unstarted, so the
  // caller's event must outlive the co_await.
  if (handlers_.size() == 1) return handlers_.front()->handle(event);
  return emit_to_each(event);
}

boost::asio::awaitable<void> EventEmitter::emit_to_each(const Event& event) {
  for (const auto& handler : handlers_) co_await handler->handle(event);
}

boost::asio::awaitable<void> EventEmitter::close() {
  for (const auto& handler : handlers_) co_await handler->close();
}

}  // namespace vorn_core
