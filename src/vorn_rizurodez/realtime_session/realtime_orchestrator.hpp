#pragma once
// The driver of one provider connection of a realtime conversation (beta).
//
// A provider's orchestrator derives from RealtimeOrchestrator and supplies the sender
// (input queue to provider) and the receiver (provider to output queue), and optionally
// more tasks (a tool executor). The session makes it inside the task group it opened for
// the connection and awaits `start`:
//
//   auto orchestrator = std::make_shared<MyOrchestrator>(link, RealtimeOrchestrator::Parts{
//       .task_group = group, .input_queue = input, .output_queue = output,
//       .input_streamers = inputs, .output_streamers = outputs, .state = state, .logger = logger});
//   co_await orchestrator->start();   // ends by raising a cancellation on the normal end
//
// `start` initializes every input streamer and then every output streamer, creates the
// sender, the receiver, the output dispatcher, the provider's further tasks and one task
// per input streamer in the task group, and waits for the sender. The sender raises a
// cancellation (`raise_conversation_end`) when it takes a termination activity event off
// the input queue. Whatever ends `start`, it first stops the output dispatcher and the
// input tasks and waits until they have finished, and then closes the input streamers and
// the output streamers in list order: so every streamer is closed, and none is used once
// it is closed.
//
// While the shared state's interruption flag is set, the output dispatcher drops every
// event that is not an activity event; an interruption activity event clears the flag
// before it is delivered.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/async.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_core {
class Logger;
class TaskGroup;
}  // namespace vorn_core

namespace vorn_rizurodez::realtime_session {

class RealtimeState;

// Ends the conversation from inside a task: raises the cancellation (operation_aborted)
// that the session takes as the normal end.
[[noreturn]] void raise_conversation_end();

class RealtimeOrchestrator : public std::enable_shared_from_this<RealtimeOrchestrator> {
 public:
  // What every orchestrator holds: the session's task group, queues, streamers, state and logger.
  struct Parts {
    vorn_core::TaskGroup* task_group = nullptr;
    std::shared_ptr<RealtimeEventQueue> input_queue;
    std::shared_ptr<RealtimeEventQueue> output_queue;
    InputStreamers input_streamers;
    OutputStreamers output_streamers;
    std::shared_ptr<RealtimeState> state;
    std::shared_ptr<vorn_core::Logger> logger;
  };

  explicit RealtimeOrchestrator(Parts parts);
  virtual ~RealtimeOrchestrator();
  RealtimeOrchestrator(const RealtimeOrchestrator&) = delete;
  RealtimeOrchestrator& operator=(const RealtimeOrchestrator&) = delete;

  // Runs the conversation on this connection (see the header comment). Call it once.
  boost::asio::awaitable<void> start();

  vorn_core::TaskGroup& task_group;
  std::shared_ptr<RealtimeEventQueue> input_queue;
  std::shared_ptr<RealtimeEventQueue> output_queue;
  InputStreamers input_streamers;
  OutputStreamers output_streamers;
  std::shared_ptr<RealtimeState> state;

 protected:
  virtual boost::asio::awaitable<void> _send_model_input() = 0;
  virtual boost::asio::awaitable<void> _receive_model_output() = 0;
  // Spawns the provider's tasks that follow the dispatcher (a tool executor); none here.
  virtual void _spawn_provider_tasks() {}
  // The output dispatcher: delivers each output event to every output streamer in order
  // (dropping non-activity events while the interruption flag is set).
  virtual boost::asio::awaitable<void> _stream_output();

  using TaskBody = boost::asio::awaitable<void> (RealtimeOrchestrator::*)();
  // Runs a member coroutine as a task of the group; the task keeps this object alive.
  void spawn(TaskBody body);

  std::shared_ptr<vorn_core::Logger> _logger;

 private:
  static boost::asio::awaitable<void> run_sender(std::shared_ptr<RealtimeOrchestrator> self);
  static boost::asio::awaitable<void> run_task(std::shared_ptr<RealtimeOrchestrator> self, TaskBody body);
  // Tasks that use the streamers: stopped and awaited before any streamer is closed.
  static boost::asio::awaitable<void> run_streamer_task(std::shared_ptr<RealtimeOrchestrator> self,
                                                       boost::asio::awaitable<void> body);
  void spawn_streamer_task(boost::asio::awaitable<void> body);
  boost::asio::awaitable<void> stop_streamer_tasks();
  boost::asio::awaitable<void> close_streamers();

  vorn_core::AsyncEvent sender_done_;
  std::exception_ptr sender_outcome_;
  vorn_core::AsyncEvent stop_streamer_tasks_;
  vorn_core::AsyncEvent streamer_tasks_done_;
  std::atomic<std::size_t> running_streamer_tasks_{0};
};

}  // namespace vorn_rizurodez::realtime_session
