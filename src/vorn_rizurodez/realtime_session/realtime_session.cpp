/*
 * Implements the base session's `start` and the shared task-group runner. `start` rejects
 * explicitly empty streamer lists and fills absent lists from process-wide default factories,
 * guarded by one mutex, or else from a keyboard or console streamer. It then builds one
 * `RealtimeState` and retries the provider's `_start` under `retry_config`. `_run_in_task_group`
 * runs an orchestrator body in a fresh `TaskGroup`, cancels and drains the group, and merges body
 * and task failures into what it raises.
 */
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/console_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

namespace {

// Shared by the setters and by every `start`, so each access holds `mutex`.
struct DefaultStreamers {
  std::mutex mutex;
  InputStreamerFactory input;
  OutputStreamerFactory output;
};

DefaultStreamers& default_streamers() {
  // A function-local static, built on first use with initialization that is thread-safe in the
  // language.
  static DefaultStreamers streamers;
  return streamers;
}

vorn_core::RetryConfig realtime_default_retry_config() {
  vorn_core::RetryConfig config;
  // Only the timeout is set; every other retry field keeps `RetryConfig`'s default.
  config.timeout = static_cast<double>(REALTIME_SESSION_DEFAULT_TIMEOUT);
  return config;
}

}  // namespace

void set_default_input_streamer(InputStreamerFactory factory) {
  std::lock_guard lock(default_streamers().mutex);
  default_streamers().input = std::move(factory);
}

void set_default_output_streamer(OutputStreamerFactory factory) {
  std::lock_guard lock(default_streamers().mutex);
  default_streamers().output = std::move(factory);
}

BaseRealtimeSession::BaseRealtimeSession(std::optional<vorn_core::RetryConfig> config)
    : retry_config(config ? std::move(*config) : realtime_default_retry_config()),
      _logger(vorn_core::LoggerManager().get_logger("vorn_rizurodez.realtime_session.realtime_session")) {}

BaseRealtimeSession::~BaseRealtimeSession() = default;

void BaseRealtimeSession::throw_empty_streamers() {
  throw exceptions::RizurodezValueError("IO streamers cannot be empty. Provide at least one IO streamer and retry.");
}

asio::awaitable<void> BaseRealtimeSession::start() {
  co_await start(std::nullopt, std::nullopt);
}

asio::awaitable<void> BaseRealtimeSession::start(std::optional<InputStreamers> input_streamers,
                                                 std::optional<OutputStreamers> output_streamers) {
  // Validation runs before defaults are filled, so only a caller-given empty list fails; `nullopt`
  // passes.
  _validate_streamers(input_streamers);
  _validate_streamers(output_streamers);
  if (!input_streamers) {
    InputStreamerFactory factory;
    {
      std::lock_guard lock(default_streamers().mutex);
      // The factory is copied under the lock and called outside it, so a slow factory never holds
      // the mutex.
      factory = default_streamers().input;
    }
    // An empty `std::function` tests false and falls back to the keyboard streamer.
    input_streamers = InputStreamers{factory ? factory() : std::make_shared<KeyboardInputStreamer>()};
  }
  if (!output_streamers) {
    OutputStreamerFactory factory;
    {
      std::lock_guard lock(default_streamers().mutex);
      factory = default_streamers().output;
    }
    output_streamers = OutputStreamers{factory ? factory() : std::make_shared<ConsoleOutputStreamer>()};
  }
  // One state for all attempts: the lambda captures it, so flags set during a failed attempt carry
  // into the next.
  auto state = std::make_shared<RealtimeState>();
  const InputStreamers& inputs = *input_streamers;
  const OutputStreamers& outputs = *output_streamers;
  // `inputs` and `outputs` refer into this coroutine's frame, which stays alive while `retry` is
  // awaited.
  auto attempt = [this, &inputs, &outputs, state] { return _start(inputs, outputs, state); };
  co_await vorn_core::retry(attempt, retry_config);
}

asio::awaitable<void> BaseRealtimeSession::_start(const InputStreamers&, const OutputStreamers&,
                                                  std::shared_ptr<RealtimeState>) {
  // The `co_return` below makes this a coroutine, so the error surfaces when the awaitable is
  // awaited and not when it is created.
  throw exceptions::RizurodezNotImplementedError();
  co_return;
}

asio::awaitable<void> BaseRealtimeSession::_run_in_task_group(
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body) {
  vorn_core::TaskGroup group(co_await asio::this_coro::executor);
  std::exception_ptr body_outcome;
  try {
    co_await body(group);
    // The body returned: end the conversation as its sender would.
    body_outcome = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } catch (...) {
    body_outcome = std::current_exception();
  }
  // Cancels the remaining tasks before waiting for them.
  group.cancel();
  // The tasks refer to what the caller's frame holds: wait for them even when the caller
  // was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  std::exception_ptr group_outcome;
  try {
    // Task failures arrive here, possibly as one `ExceptionGroup`.
    co_await group.wait();
  } catch (...) {
    group_outcome = std::current_exception();
  }
  // A real body failure is combined with task failures. For example, a body error plus a group of
  // two task failures is thrown as one group of three, with the body's error first.
  if (!vorn_core::is_cancellation(body_outcome)) {
    std::vector<std::exception_ptr> errors{body_outcome};
    if (group_outcome) {
      try {
        std::rethrow_exception(group_outcome);
      } catch (const vorn_core::ExceptionGroup& failures) {
        errors.insert(errors.end(), failures.exceptions().begin(), failures.exceptions().end());
      } catch (...) {
        // A single non-group exception is added as one entry.
        errors.push_back(group_outcome);
      }
    }
    throw vorn_core::ExceptionGroup(std::move(errors));
  }
  // On the normal end, task failures take precedence; with none, the cancellation itself leaves.
  if (group_outcome) std::rethrow_exception(group_outcome);
  std::rethrow_exception(body_outcome);
}

}  // namespace vorn_rizurodez::realtime_session
