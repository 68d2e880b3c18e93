/*
 * Implements the non-template parts of the concurrency helpers: cancellation detection,
 * ExceptionGroup construction, the shared blocking pool, the timeout error and TaskGroup. A
 * TaskGroup keeps its tasks, count and errors in a State held by shared_ptr, which each task's
 * completion handler also holds, so the state outlives the group object. spawn counts a task in,
 * its handler counts it out and records failures, and wait resumes once the count reaches zero.
 */
#include "vorn_core/concurrency.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vorn_core {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    // Rethrowing is the only way to inspect the stored exception's type; anything but the two
    // abort codes, including non-error types, yields false.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted;
  } catch (const std::system_error& failure) {
    return failure.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

namespace {

std::string exception_group_message(std::size_t count) {
  // A count of 1 gives "(1 sub-exception)", and a count of 3 gives "(3 sub-exceptions)".
  return "unhandled errors in a TaskGroup (" + std::to_string(count) +
         (count == 1 ? " sub-exception)" : " sub-exceptions)");
}

Json describe_exceptions(const std::vector<std::exception_ptr>& exceptions) {
  Json messages = Json::array();
  for (const auto& error : exceptions) {
    messages.push_back(std::string(class_name_of(error)) + ": " + message_of(error));
  }
  return messages;
}

}  // namespace

// The base is built before the member, so the count is read before the list moves.
ExceptionGroup::ExceptionGroup(std::vector<std::exception_ptr> exceptions)
    : BaseError(exception_group_message(exceptions.size())), exceptions_(std::move(exceptions)) {
  debug_info()["exceptions"] = describe_exceptions(exceptions_);
}

ExceptionGroup::ExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions)
    : BaseError(std::move(message)), exceptions_(std::move(exceptions)) {
  debug_info()["exceptions"] = describe_exceptions(exceptions_);
}

boost::asio::thread_pool& blocking_pool() {
  // hardware_concurrency may report 0, and the max then gives 4; 16 hardware threads give 16.
  static boost::asio::thread_pool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

void throw_timeout(std::chrono::steady_clock::duration limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  char text[64];
  // %g prints a 1500 ms limit as 1.5 and a 5 s limit as 5.
  std::snprintf(text, sizeof text, "%g", seconds);
  throw TimeoutError(std::string("Operation timed out after ") + text + " seconds",
                     Json{{"timeout_seconds", seconds}});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// TaskGroup

void TaskGroup::State::cancel_running_locked() {
  for (auto& task : tasks) {
    if (task.is_running) task.signal.emit(boost::asio::cancellation_type::terminal);
  }
}

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  // Starting set lets wait on a group with no tasks finish at once.
  state_->all_done.set();
}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(boost::asio::awaitable<void> task) {
  std::lock_guard lock(state_->mutex);
  // std::list keeps `position` valid while other tasks are added, and the handler holds it until
  // the task ends.
  auto position = state_->tasks.emplace(state_->tasks.end());
  ++state_->running;
  // The count rises before the task starts, so all_done stays clear until its handler brings the
  // count back down.
  state_->all_done.clear();
  const bool cancel_at_once = state_->is_failing;
  auto slot = position->signal.slot();
  boost::asio::co_spawn(
      state_->executor, std::move(task),
      boost::asio::bind_cancellation_slot(slot, [state = state_, position](std::exception_ptr error) {
        std::lock_guard lock(state->mutex);
        position->is_running = false;
        // Cancellations, including those this group sends, end a task without being recorded; only
        // the first real failure cancels the rest.
        if (error && !is_cancellation(error)) {
          state->errors.push_back(error);
          if (!state->is_failing) {
            state->is_failing = true;
            state->cancel_running_locked();
          }
        }
        if (--state->running == 0) state->all_done.set();
      }));
  // A group that is already failing does not start new work.
  if (cancel_at_once) position->signal.emit(boost::asio::cancellation_type::terminal);
}

void TaskGroup::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_running_locked();
}

boost::asio::awaitable<void> TaskGroup::wait() {
  std::exception_ptr cancelled;
  try {
    co_await state_->all_done.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    cancel();
    std::rethrow_exception(cancelled);
  }
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard lock(state_->mutex);
    // Errors are copied, not cleared, so a later wait on the same group raises them again.
    errors = state_->errors;
  }
  if (!errors.empty()) throw ExceptionGroup(std::move(errors));
}

}  // namespace vorn_core
