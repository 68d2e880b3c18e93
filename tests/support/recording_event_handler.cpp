/*
 * An event handler that stores copies of every event, plus a closed flag, behind one mutex taken
 * by every accessor. recording_emitter pairs it with an emitter.
 */
#include "support/recording_event_handler.hpp"

namespace vorn_test {

boost::asio::awaitable<void> RecordingEventHandler::handle(const vorn_core::Event& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  co_return;
}

boost::asio::awaitable<void> RecordingEventHandler::close() {
  {
    std::lock_guard lock(mutex_);
    is_closed_ = true;
  }
  co_return;
}

std::vector<vorn_core::Event> RecordingEventHandler::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEventHandler::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  for (const auto& event : events_) types.push_back(event.type);
  return types;
}

std::string RecordingEventHandler::joined_values(std::string_view type) const {
  std::lock_guard lock(mutex_);
  std::string joined;
  for (const auto& event : events_) {
    // Events of the type whose value is not a string add nothing.
    if (event.type == type && event.value.is_string()) joined += event.value.get<std::string>();
  }
  return joined;
}

bool RecordingEventHandler::is_closed() const {
  std::lock_guard lock(mutex_);
  return is_closed_;
}

std::pair<std::shared_ptr<vorn_core::EventEmitter>, std::shared_ptr<RecordingEventHandler>> recording_emitter() {
  auto handler = std::make_shared<RecordingEventHandler>();
  // Both are returned as shared pointers, so the test keeps the handler to inspect after the
  // emitter is used.
  auto emitter = std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{handler});
  return {emitter, handler};
}

}  // namespace vorn_test
