#pragma once
// An event handler that keeps every event it receives, for assertions.
//
//   auto [emitter, recorded] = vorn_test::recording_emitter();
//   co_await invoker.invoke(prompt, emitter);
//   EXPECT_EQ(recorded->types(), (std::vector<std::string>{"response_start", "response", "response_end"}));

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn_core/event.hpp"

namespace vorn_test {

class RecordingEventHandler final : public vorn_core::EventHandler {
 public:
  boost::asio::awaitable<void> handle(const vorn_core::Event& event) override;
  boost::asio::awaitable<void> close() override;

  // Copies of the events received, in order (a derived event is kept as its Event part).
  std::vector<vorn_core::Event> events() const;
  std::vector<std::string> types() const;
  // The text values, joined, of events of one type ("response" pieces, say).
  std::string joined_values(std::string_view type) const;
  bool is_closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<vorn_core::Event> events_;
  bool is_closed_ = false;
};

// An emitter whose one handler records.
std::pair<std::shared_ptr<vorn_core::EventEmitter>, std::shared_ptr<RecordingEventHandler>> recording_emitter();

}  // namespace vorn_test
