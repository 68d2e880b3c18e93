#pragma once
// Streamers for realtime session tests (header-only: only realtime tests include it).
//
//   auto keyboard = std::make_shared<vorn_test::ScriptedInputStreamer>(std::vector<vorn_test::InputStep>{
//       {.event = RealtimeEvent::input_text("Hello")},
//       {.wait_until = [&] { return speaker->count_activity("text_complete") >= 1; }},
//       {.event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
//   auto speaker = std::make_shared<vorn_test::RecordingOutputStreamer>("speaker", journal);
//
// Both use the contracts' "not initialized" check, so a task that reaches a streamer after
// it was closed fails as a real streamer would. A journal (shared list of lines) records
// "initialize <name>", "close <name>" in the order they happen.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

namespace vorn_test {

using Journal = std::shared_ptr<std::vector<std::string>>;

inline Journal make_journal() { return std::make_shared<std::vector<std::string>>(); }

struct StreamerFaults {
  bool fail_initialize = false;
  bool fail_close = false;
};

// One step of a scripted input: wait (until a condition holds, polled every millisecond,
// at most 10 s), then put an event on the input queue.
struct InputStep {
  std::function<bool()> wait_until;
  std::optional<vorn_rizurodez::realtime_session::RealtimeEvent> event;
};

class ScriptedInputStreamer : public vorn_rizurodez::realtime_session::BaseInputStreamer {
 public:
  explicit ScriptedInputStreamer(std::vector<InputStep> steps, std::string name = "ScriptedInputStreamer",
                                 Journal journal = nullptr, StreamerFaults faults = {})
      : BaseInputStreamer("ScriptedInputStreamer"),
        steps_(std::move(steps)),
        name_(std::move(name)),
        journal_(std::move(journal)),
        faults_(faults) {}

  // After the script: put an input audio chunk on the queue at every turn of the loop
  // until cancelled (a source that never pauses).
  bool keeps_feeding = false;

  boost::asio::awaitable<void> initialize(
      std::shared_ptr<vorn_rizurodez::realtime_session::RealtimeState> shared_state,
      std::shared_ptr<vorn_rizurodez::realtime_session::RealtimeEventQueue> queue) override {
    co_await BaseInputStreamer::initialize(std::move(shared_state), std::move(queue));
    if (journal_) journal_->push_back("initialize " + name_);
    if (faults_.fail_initialize) throw std::runtime_error("initialize failed: " + name_);
  }

  boost::asio::awaitable<void> stream_input() override {
    using vorn_rizurodez::realtime_session::Json;
    using vorn_rizurodez::realtime_session::RealtimeEvent;
    auto executor = co_await boost::asio::this_coro::executor;
    for (auto& step : steps_) {
      if (step.wait_until) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!step.wait_until()) {
          if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("scripted wait timed out");
          boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      }
      if (step.event) {
        RealtimeEvent event = *step.event;
        co_await checked_queue()->push(std::move(event));
      }
    }
    while (keeps_feeding) {
      Json metadata{{"mime_type", "audio/pcm"}};
      RealtimeEvent chunk = RealtimeEvent::input_audio(std::string(640, '\0'), std::move(metadata));
      co_await checked_queue()->push(std::move(chunk));
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }

  boost::asio::awaitable<void> close() override {
    if (journal_) journal_->push_back("close " + name_);
    co_await BaseInputStreamer::close();
    if (faults_.fail_close) throw std::runtime_error("close failed: " + name_);
  }

 private:
  std::vector<InputStep> steps_;
  std::string name_;
  Journal journal_;
  StreamerFaults faults_;
};

class RecordingOutputStreamer : public vorn_rizurodez::realtime_session::BaseOutputStreamer {
 public:
  explicit RecordingOutputStreamer(std::string name = "RecordingOutputStreamer", Journal journal = nullptr,
                                   StreamerFaults faults = {})
      : BaseOutputStreamer("RecordingOutputStreamer"), name_(std::move(name)), journal_(std::move(journal)),
        faults_(faults) {}

  // `handle` raises for the event at this position (0 = first delivered).
  std::optional<std::size_t> fail_on_event;

  boost::asio::awaitable<void> initialize(
      std::shared_ptr<vorn_rizurodez::realtime_session::RealtimeState> shared_state) override {
    co_await BaseOutputStreamer::initialize(std::move(shared_state));
    if (journal_) journal_->push_back("initialize " + name_);
    if (faults_.fail_initialize) throw std::runtime_error("initialize failed: " + name_);
  }

  boost::asio::awaitable<void> handle(const vorn_rizurodez::realtime_session::RealtimeEvent& event) override {
    check_initialized();
    if (fail_on_event && *fail_on_event == events_.size()) throw std::runtime_error("handle failed: " + name_);
    events_.push_back(event);
    co_return;
  }

  boost::asio::awaitable<void> close() override {
    if (journal_) journal_->push_back("close " + name_);
    co_await BaseOutputStreamer::close();
    // A real sink flushes on close: the queue may meanwhile have more for it.
    auto executor = co_await boost::asio::this_coro::executor;
    for (int turn = 0; turn < 3; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (faults_.fail_close) throw std::runtime_error("close failed: " + name_);
  }

  const std::vector<vorn_rizurodez::realtime_session::RealtimeEvent>& events() const { return events_; }
  std::size_t count_activity(std::string_view activity) const {
    std::size_t count = 0;
    for (const auto& event : events_) {
      if (event.type == vorn_rizurodez::realtime_session::RealtimeEventType::ACTIVITY && event.data == activity) ++count;
    }
    return count;
  }
  std::size_t count(vorn_rizurodez::realtime_session::RealtimeEventType type,
                    vorn_rizurodez::realtime_session::RealtimeDataType data_type) const {
    std::size_t found = 0;
    for (const auto& event : events_) {
      if (event.type == type && event.data_type == data_type) ++found;
    }
    return found;
  }

 private:
  std::vector<vorn_rizurodez::realtime_session::RealtimeEvent> events_;
  std::string name_;
  Journal journal_;
  StreamerFaults faults_;
};

}  // namespace vorn_test
