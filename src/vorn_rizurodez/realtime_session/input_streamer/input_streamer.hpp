#pragma once
// The contract of realtime input streamers (beta): sources that put RealtimeEvent records
// on a session's input queue (typed text, microphone audio, camera frames, files).
//
//   class Lines : public BaseInputStreamer {
//    public:
//     Lines() : BaseInputStreamer("Lines") {}
//     boost::asio::awaitable<void> stream_input() override {
//       auto queue = checked_queue();                 // RizurodezAttributeError when closed
//       co_await queue->push(RealtimeEvent::input_text("hello"));
//     }
//   };
//
// The orchestrator calls `initialize` with the shared state and the input queue, runs
// `stream_input` as a task until the conversation ends (it is cancelled then), and calls
// `close`. A streamer accepts `initialize` again after `close` (one round per connection).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/async.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

namespace vorn_rizurodez::realtime_session {

class RealtimeState;
using RealtimeEventQueue = vorn_core::AsyncQueue<RealtimeEvent>;

// The message of the error a streamer raises when it is used while not initialized.
inline constexpr const char* STREAMER_NOT_INITIALIZED_MESSAGE =
    "The streamer is not initialized. Initialize the streamer before use and retry.";

class BaseInputStreamer {
 public:
  virtual ~BaseInputStreamer();
  BaseInputStreamer(const BaseInputStreamer&) = delete;
  BaseInputStreamer& operator=(const BaseInputStreamer&) = delete;

  // Yields to the loop once, keeps the state and the queue, and logs "Starting '<class>'. "
  // followed by the additional message.
  virtual boost::asio::awaitable<void> initialize(std::shared_ptr<RealtimeState> state,
                                                  std::shared_ptr<RealtimeEventQueue> input_queue);
  // Feeds the input queue until the source ends or the task is cancelled.
  virtual boost::asio::awaitable<void> stream_input() = 0;
  // Yields to the loop once and lets go of the state and the queue.
  virtual boost::asio::awaitable<void> close();

  const std::string& class_name() const noexcept { return class_name_; }
  bool is_initialized() const noexcept { return state != nullptr && input_queue != nullptr; }

  std::shared_ptr<RealtimeState> state;
  std::shared_ptr<RealtimeEventQueue> input_queue;

 protected:
  explicit BaseInputStreamer(std::string class_name, std::string additional_message = {});
  // The queue, or RizurodezAttributeError with STREAMER_NOT_INITIALIZED_MESSAGE.
  std::shared_ptr<RealtimeEventQueue> checked_queue() const;
  // RizurodezAttributeError with STREAMER_NOT_INITIALIZED_MESSAGE unless both the queue
  // and the state are held (the queue is tested first).
  void _validate_initialization() const;
  // Yields to the loop once, then raises the cancellation (operation_aborted) when the
  // conversation is terminated, or when the streamer was closed meanwhile (the
  // conversation is over then too).
  boost::asio::awaitable<void> _check_termination();

  std::string _additional_message;

 private:
  std::string class_name_;
};

using InputStreamers = std::vector<std::shared_ptr<BaseInputStreamer>>;

}  // namespace vorn_rizurodez::realtime_session
