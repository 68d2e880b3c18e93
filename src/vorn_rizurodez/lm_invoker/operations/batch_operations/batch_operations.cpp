/*
 * Runs provider batch jobs: the five provider operations forward to the functions stored in
 * `implementation`, and `invoke` drives a whole job through them. `invoke` wraps `attempt` in the
 * invoker's retry with this namespace's own time limit. Each attempt first cancels the jobs of
 * earlier failed attempts, then `run_once` creates a job, polls its status and retrieves the
 * results. `created_batch_id` and `orphans` live in `invoke` and are shared by reference across
 * attempts, so cleanup and error tagging see the latest job. On failure, leftover orphans are
 * cancelled, and the error is resolved through the invoker, tagged with the job id, logged and
 * rethrown.
 */
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pystyle/repr.hpp"
#include "vorn_core/retry.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using exceptions::BaseInvokerError;
using exceptions::InvokerRuntimeError;
using schema::BatchStatus;

namespace {

// Names the job in the error's debug information, when the error has one.
void note_batch_id(const std::exception_ptr& error, const std::optional<std::string>& batch_id) {
  // Only errors derived from vorn_core::BaseError are tagged, with a non-object debug info first
  // replaced by an object; any other exception type is left untouched.
  if (!batch_id || !error) return;
  try {
    std::rethrow_exception(error);
  } catch (vorn_core::BaseError& base) {
    if (!base.debug_info().is_object()) base.debug_info() = Json::object();
    base.debug_info()["batch_id"] = *batch_id;
  } catch (...) {
  }
}

// Cancellation, time-outs and throws of non-std::exception types are rethrown as they are,
// skipping resolution and logging; TimeoutErrorKind is caught before std::exception so a time-out
// deriving from it still passes.
bool passes_unchanged(const std::exception_ptr& error) {
  if (vorn_core::is_cancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const vorn_core::TimeoutErrorKind&) {
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    return true;  // not an ordinary error
  }
}

}  // namespace

boost::asio::awaitable<std::string> BatchOperations::create(BatchRequests requests,
                                                            std::optional<Json> hyperparameters) {
  return run_operation<void>(invoker_, class_name_, "batch.create", implementation.create, std::move(requests),
                             std::move(hyperparameters));
}

boost::asio::awaitable<BatchStatus> BatchOperations::status(std::string batch_id) {
  return run_operation<void>(invoker_, class_name_, "batch.status", implementation.status, std::move(batch_id));
}

boost::asio::awaitable<BatchResults> BatchOperations::retrieve(std::string batch_id, Json options) {
  return run_operation<void>(invoker_, class_name_, "batch.retrieve", implementation.retrieve, std::move(batch_id),
                             std::move(options));
}

boost::asio::awaitable<std::vector<Json>> BatchOperations::list() {
  return run_operation<void>(invoker_, class_name_, "batch.list", implementation.list);
}

boost::asio::awaitable<void> BatchOperations::cancel(std::string batch_id) {
  return run_operation<void>(invoker_, class_name_, "batch.cancel", implementation.cancel, std::move(batch_id));
}

BatchStatus BatchOperations::map_batch_status(std::string_view processing_status,
                                              const BatchStatusMap& batch_status_map) const {
  // The transparent comparator std::less<> lets the string_view be looked up without building a
  // string; a text absent from the table is logged quoted and maps to UNKNOWN.
  if (auto found = batch_status_map.find(processing_status); found != batch_status_map.end()) return found->second;
  invoker_.invoker_logger().warning("Found unknown processing status: {}. Assigning 'BatchStatus.UNKNOWN'.",
                                    pystyle::repr(processing_status));
  return BatchStatus::UNKNOWN;
}

boost::asio::awaitable<BatchResults> BatchOperations::invoke(BatchRequests requests) {
  std::optional<Json> no_hyperparameters;
  // Uses the 2-second default interval and no iteration limit.
  co_return co_await invoke(std::move(requests), std::move(no_hyperparameters), DEFAULT_STATUS_CHECK_INTERVAL,
                            std::nullopt);
}

boost::asio::awaitable<BatchResults> BatchOperations::invoke(BatchRequests requests,
                                                             std::optional<Json> hyperparameters,
                                                             double status_check_interval,
                                                             std::optional<long long> max_iterations) {
  std::optional<std::string> created_batch_id;
  std::vector<std::string> orphans;
  std::exception_ptr failure;
  try {
    // The lambda captures by reference, so every retry sees the same requests and writes the id
    // and orphan list that outlive the retry loop.
    auto run = [&]() {
      return attempt(requests, hyperparameters, status_check_interval, max_iterations, created_batch_id, orphans);
    };
    vorn_core::RetryConfig config = invoker_.invoker_retry_config();
    // Only the time limit is overridden: retry count and back-off come from the invoker, the limit
    // from this namespace, 25 hours by default.
    config.timeout = invoke_timeout_;
    co_return co_await vorn_core::retry(run, std::move(config));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation skips orphan cleanup; any other failure cancels the last attempt's job before the
  // error leaves, except a job stopped by the iteration limit, which never enters orphans.
  if (!vorn_core::is_cancellation(failure)) co_await cancel_orphans(orphans);
  // Tagged before resolution so a passed-through error carries the id, and again after because
  // resolution may give a different exception object.
  note_batch_id(failure, created_batch_id);
  if (passes_unchanged(failure)) std::rethrow_exception(failure);
  std::exception_ptr resolved = invoker_.resolve_invoker_error(failure);
  // A null result from resolution keeps the original error.
  if (!resolved) resolved = failure;
  note_batch_id(resolved, created_batch_id);
  std::string verbose;
  try {
    std::rethrow_exception(resolved);
  } catch (const BaseInvokerError& error) {
    verbose = error.verbose();
  } catch (const std::exception& error) {
    verbose = error.what();
  }
  invoker_.invoker_logger().error("LM batch invocation failed:\n" + verbose);
  std::rethrow_exception(vorn_core::with_cause_if_unset(std::move(resolved), failure));
}

boost::asio::awaitable<void> BatchOperations::cancel_orphans(std::vector<std::string>& orphans) {
  std::vector<std::string> to_cancel;
  // Swapping empties `orphans` first, so each job is tried once even when cancelling it fails, and
  // a later call does not try it again.
  to_cancel.swap(orphans);
  for (auto& batch_id : to_cancel) {
    std::exception_ptr failure;
    try {
      co_await cancel(batch_id);
      invoker_.invoker_logger().warning("Cancelled batch " + pystyle::repr(batch_id) + " of a failed batch invocation.");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Cancellation of the surrounding coroutine still propagates; any other error is only logged
    // and the loop moves on to the next job.
    if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string reason = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
    }
    invoker_.invoker_logger().warning("Could not cancel batch " + pystyle::repr(batch_id) +
                                      " of a failed batch invocation: " + reason);
  }
}

boost::asio::awaitable<BatchResults> BatchOperations::attempt(const BatchRequests& requests,
                                                              const std::optional<Json>& config,
                                                              double status_check_interval,
                                                              std::optional<long long> max_iterations,
                                                              std::optional<std::string>& created_batch_id,
                                                              std::vector<std::string>& orphans) {
  // Cancelling first keeps at most one job of this invoke running; clearing the id keeps a failure
  // before `create` from naming the previous job.
  co_await cancel_orphans(orphans);
  created_batch_id.reset();
  std::exception_ptr failure;
  try {
    co_return co_await run_once(requests, config, status_check_interval, max_iterations, created_batch_id);
  } catch (const InvokerRuntimeError& error) {
    // The iteration limit leaves the job running on purpose: its error says to check it later.
    const bool at_limit = error.message().find("reached the maximum number of iterations") != std::string::npos;
    // E.g. with max_iterations 10 the eleventh check throws the limit error and that job keeps
    // running, while a refused status queues its job for cancellation.
    if (created_batch_id && !at_limit) orphans.push_back(*created_batch_id);
    failure = std::current_exception();
  } catch (...) {
    // Any other exception, a time-out included, also queues the job for cancellation when one was
    // created.
    if (created_batch_id) orphans.push_back(*created_batch_id);
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

boost::asio::awaitable<BatchResults> BatchOperations::run_once(const BatchRequests& requests,
                                                               const std::optional<Json>& config,
                                                               double status_check_interval,
                                                               std::optional<long long> max_iterations,
                                                               std::optional<std::string>& created_batch_id) {
  std::string batch_id = co_await create(requests, config);
  // Recorded right after creation so that a failure in any later step can still cancel or name the
  // job.
  created_batch_id = batch_id;
  auto executor = co_await boost::asio::this_coro::executor;
  for (long long iteration = 1;; ++iteration) {
    // The limit is checked before each status call, so N allows N checks; e.g. N=0 throws right
    // after `create` with no check at all.
    if (max_iterations && iteration > *max_iterations) {
      throw InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = "Batch " + pystyle::repr(batch_id) +
                     " reached the maximum number of iterations: " + std::to_string(*max_iterations) +
                     ". Increase the maximum iterations or check the batch status later.",
          .debug_info = Json{{"batch_id", batch_id}}});
    }
    BatchStatus current = co_await status(batch_id);
    if (current == BatchStatus::FINISHED) break;
    // Any status other than FINISHED or IN_PROGRESS, UNKNOWN included, ends the run with an error,
    // and the caller queues its job for cancellation.
    if (current != BatchStatus::IN_PROGRESS) {
      throw InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = "Batch " + pystyle::repr(batch_id) + " ended with status: " + pystyle::repr(current) +
                     ". Submit the batch again and retry.",
          .debug_info = Json{{"batch_id", batch_id}}});
    }
    // An installed sleeper replaces the timer entirely.
    if (sleeper_) {
      co_await sleeper_(std::chrono::duration<double>(status_check_interval));
      continue;
    }
    // Seconds as a double are converted to the clock's duration, e.g. 0.5 becomes 500 ms.
    boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(status_check_interval)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  Json no_options = Json::object();
  // Results are fetched with an empty options object once the job reports FINISHED.
  co_return co_await retrieve(std::move(batch_id), std::move(no_options));
}

}  // namespace vorn_rizurodez::lm_invoker::operations
