#pragma once
// Running coroutines together, bounding them in time, and crossing between blocking code
// and coroutines.
//
//   auto [a, b] = co_await vorn_core::parallel_gather(fetch(1), fetch(2));  // in order
//   std::vector<int> all = co_await vorn_core::parallel_gather(std::move(tasks));
//
//   int n = co_await vorn_core::with_timeout(slow(), std::chrono::seconds(5));  // TimeoutError
//
//   vorn_core::TaskGroup group(co_await boost::asio::this_coro::executor);
//   group.spawn(worker(1));
//   group.spawn(worker(2));
//   co_await group.wait();          // ExceptionGroup when any worker failed
//
//   auto read_async = vorn_core::asyncify([](std::string path) { return read_file(path); });
//   std::string text = co_await read_async("notes.txt");   // runs on the blocking pool
//   auto grab = vorn_core::asyncify_abandonable(&grab_frame);  // a cancelled caller goes on at once
//
//   int n = vorn_core::run_sync(compute());                // from plain blocking code
//   auto compute_now = vorn_core::syncify([](int x) { return compute(x); });
//
// Cancellation is never wrapped: an `operation_aborted` failure leaves every helper here
// as it came (see `is_cancellation`).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/async.hpp"
#include "vorn_core/detail/foreign_post.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_core {

// True when the error is a cancellation (`operation_aborted`), which every wrapper,
// translator and retry loop must let through untouched.
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Several errors from tasks that ran together (a TaskGroup's failures).
class ExceptionGroup : public BaseError {
 public:
  explicit ExceptionGroup(std::vector<std::exception_ptr> exceptions);
  // A group with a message of its own (for failures gathered outside a TaskGroup).
  ExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions);
  VORN_ERROR_CLASS(ExceptionGroup)
  const std::vector<std::exception_ptr>& exceptions() const noexcept { return exceptions_; }

 private:
  std::vector<std::exception_ptr> exceptions_;
};

// The thread pool on which `asyncify` runs blocking calls. Created on first use; its size
// is the larger of 4 and the number of hardware threads.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// A coroutine's result as a value: `void` becomes std::monostate.
template <class T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<Boxed<T>>> boxed(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class T>
T unbox(std::optional<Boxed<T>>& value) {
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

[[noreturn]] void throw_timeout(std::chrono::steady_clock::duration limit);

}  // namespace detail

// Runs the awaitables concurrently on the caller's executor and gives their results in
// the order given (`void` results as std::monostate). The first failure leaves it; the
// others are cancelled and awaited first.
template <class... T>
boost::asio::awaitable<std::tuple<detail::Boxed<T>...>> parallel_gather(boost::asio::awaitable<T>... tasks) {
  if constexpr (sizeof...(T) == 0) {
    co_return std::tuple<>{};
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    auto outcome =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, detail::boxed(std::move(tasks)), boost::asio::deferred)...)
            .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::use_awaitable);
    constexpr std::size_t count = sizeof...(T);
    auto errors = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::exception_ptr, count>{std::get<1 + 2 * I>(outcome)...};
    }(std::make_index_sequence<count>{});
    for (std::size_t index : std::get<0>(outcome)) {
      if (errors[index]) std::rethrow_exception(errors[index]);
    }
    co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<detail::Boxed<T>...>{std::move(*std::get<2 + 2 * I>(outcome))...};
    }(std::make_index_sequence<count>{});
  }
}

// The same for a run-time list of awaitables of one type.
template <class T>
boost::asio::awaitable<std::vector<detail::Boxed<T>>> parallel_gather(std::vector<boost::asio::awaitable<T>> tasks) {
  std::vector<detail::Boxed<T>> results;
  if (tasks.empty()) co_return results;
  auto executor = co_await boost::asio::this_coro::executor;
  using Operation = decltype(boost::asio::co_spawn(executor, detail::boxed(std::move(tasks.front())),
                                                   boost::asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(tasks.size());
  for (auto& task : tasks) {
    operations.push_back(boost::asio::co_spawn(executor, detail::boxed(std::move(task)), boost::asio::deferred));
  }
  auto [order, errors, values] =
      co_await boost::asio::experimental::make_parallel_group(std::move(operations))
          .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::use_awaitable);
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  results.reserve(values.size());
  for (auto& value : values) results.push_back(std::move(*value));
  co_return results;
}

namespace detail {

// What `with_timeout` shares with its timer, the task and the caller's cancellation slot.
// Whoever comes first (the task's end or the timer's expiry) moves `stage` on; the task is
// cancelled through `signal`, which is bound to it as its parent slot.
struct TimeLimitState {
  TimeLimitState(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
      : timer(executor, limit) {}
  static constexpr int kRunning = 0;
  static constexpr int kTimedOut = 1;
  static constexpr int kFinished = 2;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal signal;
  std::atomic<int> stage{kRunning};
};

// The timer's handler: an expiry before the task's end cancels the task.
struct TimeLimitExpiry {
  std::shared_ptr<TimeLimitState> state;
  void operator()(const boost::system::error_code& error) const {
    if (error) return;
    int running = TimeLimitState::kRunning;
    if (state->stage.compare_exchange_strong(running, TimeLimitState::kTimedOut, std::memory_order_acq_rel)) {
      state->signal.emit(boost::asio::cancellation_type::all);
    }
  }
};

// Installed in the caller's cancellation slot while the task runs: passes the caller's
// cancellation on to the task.
struct TimeLimitForward {
  std::shared_ptr<TimeLimitState> state;
  void operator()(boost::asio::cancellation_type type) const { state->signal.emit(type); }
};

// A task's result as `with_timeout` receives it: the task's own value type when it can be
// made empty (as co_spawn needs), else boxed.
template <class T>
using LimitedValue =
    std::conditional_t<std::is_void_v<T>, std::monostate,
                       std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<Boxed<T>>>>;

template <class T>
struct TimeLimitOutcome {
  std::exception_ptr error;
  LimitedValue<T> value;
};

// The task's completion handler: stops the timer, leaves the caller's slot and resumes the
// caller on its own executor (co_spawn dispatches through `get_executor`).
template <class T, class Handler>
struct TimeLimitDone {
  Handler handler;
  std::shared_ptr<TimeLimitState> state;

  using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler, state->timer.get_executor());
  }

  void operator()(std::exception_ptr error) { finish(std::move(error), std::monostate{}); }
  template <class V>
  void operator()(std::exception_ptr error, V value) {
    finish(std::move(error), LimitedValue<T>(std::move(value)));
  }

 private:
  void finish(std::exception_ptr error, LimitedValue<T> value) {
    int running = TimeLimitState::kRunning;
    if (state->stage.compare_exchange_strong(running, TimeLimitState::kFinished, std::memory_order_acq_rel)) {
      state->timer.cancel();
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(TimeLimitOutcome<T>{std::move(error), std::move(value)});
  }
};

template <class T>
struct StartTimeLimited {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<TimeLimitState> state, boost::asio::awaitable<T> task) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<TimeLimitForward>(TimeLimitForward{state});
    state->timer.async_wait(TimeLimitExpiry{state});
    auto executor = state->timer.get_executor();
    auto& signal = state->signal;
    auto done = boost::asio::bind_cancellation_slot(signal.slot(),
                                                    TimeLimitDone<T, Handler>{std::move(handler), std::move(state)});
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      boost::asio::co_spawn(executor, std::move(task), std::move(done));
    } else {
      boost::asio::co_spawn(executor, boxed(std::move(task)), std::move(done));
    }
  }
};

template <class T>
T unlimit(LimitedValue<T>& value) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::is_default_constructible_v<T>) {
    return std::move(value);
  } else {
    return std::move(*value);
  }
}

}  // namespace detail

// Runs the task under a time limit. When the limit passes first, the task is cancelled
// and awaited, then vorn_core::TimeoutError is raised (unless the task finished anyway
// with a value, which is then returned: nothing is thrown away). A cancellation of the
// caller passes through as the task's own failure.
//
// One timer arm per call: the task runs as its own coroutine thread whose parent
// cancellation slot is fed by the timer's expiry and by the caller's own slot.
template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::TimeLimitState>(executor, limit);
  const detail::StartTimeLimited<T> start;
  detail::TimeLimitOutcome<T> outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(detail::TimeLimitOutcome<T>)>(
          start, boost::asio::use_awaitable, state, std::move(task));
  boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  const bool caller_cancelled = cancellation.cancelled() != boost::asio::cancellation_type::none;
  const bool timed_out =
      state->stage.load(std::memory_order_acquire) == detail::TimeLimitState::kTimedOut && !caller_cancelled;
  if (timed_out && outcome.error) detail::throw_timeout(limit);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return detail::unlimit<T>(outcome.value);
}

// Tasks that run together and fail together: the first failure cancels the others, and
// `wait()` raises an ExceptionGroup of every failure that is not a cancellation.
//
// Leaving `wait()` by cancellation cancels the tasks; they finish in the background on
// their executor. Destroying the group cancels tasks still running.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> task);
  // Asks every running task to stop.
  void cancel();
  // Waits until every task spawned so far has finished.
  boost::asio::awaitable<void> wait();

 private:
  struct Task {
    boost::asio::cancellation_signal signal;
    bool is_running = true;
  };
  struct State {
    explicit State(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
    std::mutex mutex;
    boost::asio::any_io_executor executor;
    std::list<Task> tasks;
    std::size_t running = 0;
    bool is_failing = false;
    std::vector<std::exception_ptr> errors;
    AsyncEvent all_done;
    // With `mutex` held.
    void cancel_running_locked();
  };
  std::shared_ptr<State> state_;
};

// What becomes of a blocking call whose caller is cancelled while it runs, when the caller
// need not wait for it: the await ends at once with `operation_aborted`, and the call runs on
// to its end on the pool, its outcome dropped. Give it to `run_blocking` or use
// `asyncify_abandonable`.
struct Abandoning {
  // Called on the cancelling thread before the await ends (to ask the call to stop, say).
  std::function<void()> on_cancel;
  // Called on the worker thread with the dropped call's error, or null after a value.
  std::function<void(std::exception_ptr)> on_dropped;
};

namespace detail {

// The completion of one blocking call: the caller's handler and its work guard go to
// whichever ends the await first, the call or the caller's cancellation; the other finds
// nothing and touches nothing of the caller's.
template <class Handler, class Guard>
struct PendingCompletion {
  std::mutex mutex;
  std::optional<std::pair<Handler, Guard>> completion;

  std::optional<std::pair<Handler, Guard>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(completion, std::nullopt);
  }
};

template <class R, class Work>
boost::asio::awaitable<R> run_on_blocking_pool(Work work, std::optional<Abandoning> abandoning) {
  auto value = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                    void(std::exception_ptr, std::optional<Boxed<R>>)>(
      [](auto handler, Work work, std::optional<Abandoning> abandoning) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto pending = std::make_shared<PendingCompletion<Handler, decltype(caller)>>();
        pending->completion.emplace(std::move(handler), std::move(caller));
        const bool may_abandon = abandoning && slot.is_connected();
        // Runs on the caller's executor; the work guard goes with the handler.
        auto finish = [may_abandon](std::pair<Handler, decltype(caller)> completion, std::exception_ptr error,
                                    std::optional<Boxed<R>> value) {
          if (may_abandon) boost::asio::get_associated_cancellation_slot(completion.first).clear();
          std::move(completion.first)(error, std::move(value));
        };
        std::function<void(std::exception_ptr)> on_dropped;
        if (may_abandon) {
          on_dropped = std::move(abandoning->on_dropped);
          slot.assign([pending, finish, on_cancel = std::move(abandoning->on_cancel)](boost::asio::cancellation_type) {
            if (on_cancel) on_cancel();
            auto taken = pending->take();
            if (!taken) return;  // the call has ended; its completion is on its way
            auto executor = taken->second.get_executor();
            boost::asio::post(executor, [finish, completion = std::move(*taken)]() mutable {
              finish(std::move(completion),
                     std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                     std::nullopt);
            });
          });
        }
        boost::asio::post(blocking_pool(), [pending, finish, work = std::move(work),
                                            on_dropped = std::move(on_dropped)]() mutable {
          std::exception_ptr error;
          std::optional<Boxed<R>> value;
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              value.emplace();
            } else {
              value.emplace(work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto taken = pending->take();
          if (!taken) {  // the caller has gone on without this call
            if (on_dropped) on_dropped(error);
            return;
          }
          // The caller may destroy its context as soon as the handler has run: the hand-over
          // keeps this thread out of it by then.
          auto executor = taken->second.get_executor();
          post_from_foreign_thread(std::move(executor), [finish, completion = std::move(*taken), error,
                                                         value = std::move(value)]() mutable {
            finish(std::move(completion), error, std::move(value));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work), std::move(abandoning));
  co_return unbox<R>(value);
}

}  // namespace detail

// Runs one blocking call on the blocking pool and resumes the caller on its own executor
// with the result or the error. Without `abandoning`, a cancelled caller still waits for the
// call to return; with it, the await ends at once (see `Abandoning`).
template <class Work>
auto run_blocking(Work work, std::optional<Abandoning> abandoning = std::nullopt) {
  return detail::run_on_blocking_pool<std::invoke_result_t<Work&>>(std::move(work), std::move(abandoning));
}

namespace detail {

template <class Function>
auto asyncify_with(Function function, std::optional<Abandoning> abandoning) {
  auto shared = std::make_shared<Function>(std::move(function));
  return [shared, abandoning](auto... args) {
    using Result = std::invoke_result_t<Function&, decltype(args)...>;
    return run_on_blocking_pool<Result>(
        [shared, ... args = std::move(args)]() mutable -> Result { return std::invoke(*shared, std::move(args)...); },
        abandoning);
  };
}

}  // namespace detail

// Turns a blocking callable into a coroutine function: each call runs it on the blocking
// pool and resumes the caller on its own executor with the result or the error. The
// blocking call cannot be interrupted; a cancelled caller still waits for it to return.
template <class Function>
auto asyncify(Function function) {
  return detail::asyncify_with(std::move(function), std::nullopt);
}

// The same, but a cancelled caller does not wait: its await ends at once with
// `operation_aborted`, and the blocking call runs on to its end, its result dropped. The
// callable and its arguments must therefore own everything the call touches.
template <class Function>
auto asyncify_abandonable(Function function) {
  return detail::asyncify_with(std::move(function), Abandoning{});
}

// Runs a coroutine to completion on a private io_context and returns its result (or
// throws its error). Blocks the calling thread: never call it from a thread that runs
// the coroutine's own event loop.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::exception_ptr error;
  std::optional<detail::Boxed<T>> value;
  bool is_done = false;
  boost::asio::co_spawn(context, detail::boxed(std::move(task)),
                        [&](std::exception_ptr failure, std::optional<detail::Boxed<T>> result) {
                          error = failure;
                          value = std::move(result);
                          is_done = true;
                        });
  context.run();
  if (error) std::rethrow_exception(error);
  if (!is_done) throw std::logic_error("run_sync: the coroutine was abandoned before it finished");
  return detail::unbox<T>(value);
}

// Turns a coroutine function into a blocking one (see run_sync).
template <class Function>
auto syncify(Function function) {
  return [function = std::move(function)](auto&&... args) {
    return run_sync(std::invoke(function, std::forward<decltype(args)>(args)...));
  };
}

}  // namespace vorn_core
