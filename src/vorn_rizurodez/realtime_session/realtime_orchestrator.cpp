/*
 * Runs one provider connection of a conversation. `start` initializes the streamers, then spawns
 * the sender, receiver, output dispatcher, provider tasks and one task per input streamer into the
 * shared task group, and waits only for the sender. Every task that touches a streamer goes
 * through `run_streamer_task`. There a `StreamerTaskTicket` counts it and `stop_streamer_tasks_`
 * can cancel it, and the last ticket out sets `streamer_tasks_done_`. Shutdown sets the stop
 * event, waits for that count to reach zero, and only then closes the streamers. Each spawned task
 * holds a `shared_ptr` to the orchestrator, so the object outlives `start`.
 */
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

void raise_conversation_end() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace orchestrator_detail {

// Counts one streamer task from its creation until its coroutine is gone (also when the
// coroutine never ran): the last one out wakes the shutdown.
class StreamerTaskTicket {
 public:
  StreamerTaskTicket(std::atomic<std::size_t>& running, vorn_core::AsyncEvent& all_done)
      : running_(&running), all_done_(&all_done) {
    // Only the first ticket (count 0→1) clears the event, so `stop_streamer_tasks` waits from then
    // on; later tickets leave it cleared.
    if (running_->fetch_add(1) == 0) all_done_->clear();
  }
  // The moved-from ticket gets a null counter, so the count is decremented once per task and not
  // once per ticket object.
  StreamerTaskTicket(StreamerTaskTicket&& other) noexcept
      : running_(std::exchange(other.running_, nullptr)), all_done_(other.all_done_) {}
  StreamerTaskTicket& operator=(StreamerTaskTicket&&) = delete;
  ~StreamerTaskTicket() {
    // `fetch_sub` returning 1 means this ticket took the count to zero. With three tasks, only the
    // third to finish sets `all_done_`.
    if (running_ != nullptr && running_->fetch_sub(1) == 1) all_done_->set();
  }

 private:
  std::atomic<std::size_t>* running_;
  vorn_core::AsyncEvent* all_done_;
};

}  // namespace orchestrator_detail

RealtimeOrchestrator::RealtimeOrchestrator(Parts parts)
    : task_group(*parts.task_group),
      input_queue(std::move(parts.input_queue)),
      output_queue(std::move(parts.output_queue)),
      input_streamers(std::move(parts.input_streamers)),
      output_streamers(std::move(parts.output_streamers)),
      state(std::move(parts.state)),
      _logger(std::move(parts.logger)) {
  // Starts set so that a shutdown before any streamer task exists does not wait forever, for
  // example when an `initialize` throws.
  streamer_tasks_done_.set();
}

RealtimeOrchestrator::~RealtimeOrchestrator() = default;

asio::awaitable<void> RealtimeOrchestrator::start() {
  // Keeps the orchestrator alive across every suspension of `start`, including the shutdown steps.
  auto self = shared_from_this();
  std::exception_ptr outcome;
  try {
    // Input streamers are initialized before output streamers, one at a time. A throw skips all
    // spawning but still reaches the shutdown below.
    for (const auto& streamer : input_streamers) co_await streamer->initialize(state, input_queue);
    for (const auto& streamer : output_streamers) co_await streamer->initialize(state);
    // The sender goes through `run_sender` and not `spawn`, because it must publish its outcome
    // and set `sender_done_` for this coroutine.
    task_group.spawn(run_sender(self));
    spawn(&RealtimeOrchestrator::_receive_model_output);
    // The dispatcher calls the output streamers, so it runs as a streamer task and is stopped
    // before they are closed.
    spawn_streamer_task(_stream_output());
    _spawn_provider_tasks();
    for (const auto& streamer : input_streamers) spawn_streamer_task(streamer->stream_input());
    co_await sender_done_.wait();
    // `sender_outcome_` is null when the sender returned, and then `start` shuts down and returns
    // normally.
    if (sender_outcome_) std::rethrow_exception(sender_outcome_);
  } catch (...) {
    outcome = std::current_exception();
  }
  // A cancellation of the caller must not cut the shutdown short.
  co_await asio::this_coro::reset_cancellation_state();
  // Stopping before closing ensures that no task calls a streamer after its `close`.
  co_await stop_streamer_tasks();
  co_await close_streamers();
  if (outcome) std::rethrow_exception(outcome);
}

asio::awaitable<void> RealtimeOrchestrator::_stream_output() {
  for (;;) {
    // An empty optional from the queue ends the dispatcher.
    std::optional<RealtimeEvent> event = co_await output_queue->pop();
    if (!event) co_return;
    const bool is_interrupted = co_await state->get_interruption();
    // For example, an OUTPUT audio event popped while interrupted is discarded, while ACTIVITY
    // events still pass.
    if (is_interrupted && event->type != RealtimeEventType::ACTIVITY) continue;
    // The flag is cleared before delivery, so events that follow the interruption event are
    // delivered again.
    if (event->is_activity(RealtimeActivityType::INTERRUPTION)) co_await state->set_interruption(false);
    // Each streamer's `handle` is awaited in list order; a throw ends the dispatcher task.
    for (const auto& streamer : output_streamers) co_await streamer->handle(*event);
  }
}

void RealtimeOrchestrator::spawn(TaskBody body) { task_group.spawn(run_task(shared_from_this(), body)); }

asio::awaitable<void> RealtimeOrchestrator::run_task(std::shared_ptr<RealtimeOrchestrator> self, TaskBody body) {
  // Calls the member coroutine through `self`, which keeps the object alive for the whole task.
  co_await ((*self).*body)();
}

asio::awaitable<void> RealtimeOrchestrator::run_sender(std::shared_ptr<RealtimeOrchestrator> self) {
  std::exception_ptr outcome;
  try {
    co_await self->_send_model_input();
  } catch (...) {
    outcome = std::current_exception();
  }
  // A failed sender fails the task group, which then reports the failure; `start` learns
  // of it as a cancellation, as of any other failed task.
  if (outcome && !vorn_core::is_cancellation(outcome)) {
    self->sender_outcome_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } else {
    self->sender_outcome_ = outcome;
  }
  // Set after `sender_outcome_` is written, so `start` reads its final value.
  self->sender_done_.set();
  if (outcome) std::rethrow_exception(outcome);
}

void RealtimeOrchestrator::spawn_streamer_task(asio::awaitable<void> body) {
  task_group.spawn(run_streamer_task(shared_from_this(), std::move(body)));
}

asio::awaitable<void> RealtimeOrchestrator::run_streamer_task(std::shared_ptr<RealtimeOrchestrator> self,
                                                              asio::awaitable<void> body) {
  // The ticket is taken before the stop check, so the early return below still decrements the
  // count it incremented.
  orchestrator_detail::StreamerTaskTicket ticket(self->running_streamer_tasks_, self->streamer_tasks_done_);
  // A task reaching this point after shutdown began never runs its body.
  if (self->stop_streamer_tasks_.is_set()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The task runs until it ends or the shutdown asks it to stop; either way it is over
  // (cancelled and awaited) when this returns.
  auto [order, body_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(body), asio::deferred),
          asio::co_spawn(executor, self->stop_streamer_tasks_.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)stop_error;
  // A body cancelled by the stop ends quietly; any other body error fails the task group.
  if (body_error && !vorn_core::is_cancellation(body_error)) std::rethrow_exception(body_error);
}

asio::awaitable<void> RealtimeOrchestrator::stop_streamer_tasks() {
  stop_streamer_tasks_.set();
  co_await streamer_tasks_done_.wait();
}

asio::awaitable<void> RealtimeOrchestrator::close_streamers() {
  // Inputs are closed before outputs, each awaited in order; a throwing `close` skips the ones
  // after it.
  for (const auto& streamer : input_streamers) co_await streamer->close();
  for (const auto& streamer : output_streamers) co_await streamer->close();
}

}  // namespace vorn_rizurodez::realtime_session
