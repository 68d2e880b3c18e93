#pragma once
// The `batch` namespace of an invoker: provider-side batch jobs, and `invoke`, which runs a
// whole batch (create, poll the status at a fixed interval, retrieve) under the invoker's
// retry configuration.
//
//   BatchRequests requests;
//   requests.emplace("q1", schema::LMInput(std::string("Hello")));
//   auto outputs = co_await invoker.batch().invoke(requests);          // polls every 2 s
//   auto limited = co_await invoker.batch().invoke(requests, std::nullopt, 0.5, 10);
//
// The base supports none of the five provider operations; a provider namespace registers
// them in `implementation` and inherits `invoke`. Failures of a run that created a job
// carry the job's id in their debug information ("batch_id"), so a caller can find it.
//
// `invoke` leaves no job behind: when a run fails after it created a job (an error, a
// refused status, a time-out), that job is cancelled (best effort, logged) before the next
// attempt starts and after the last one, so a retried `invoke` has at most one running job
// at a time. The one exception is the iteration limit, whose error tells the caller to
// check the job later: that job keeps running.
//
// A run's time limit is the namespace's own (`set_invoke_timeout`, 25 hours by default, so
// a job in the provider's 24-hour window can finish), not the invoker's per-call time-out;
// the retry count and back-off are the invoker's.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/lm_input.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

// The default pause between two status checks of `invoke`, in seconds.
inline constexpr double DEFAULT_STATUS_CHECK_INTERVAL = 2.0;
// The default time limit of one `invoke` run, in seconds: a day's completion window and an hour.
inline constexpr double DEFAULT_BATCH_INVOKE_TIMEOUT = 25.0 * 3600.0;

using BatchRequests = nlohmann::ordered_map<std::string, schema::LMInput>;
using BatchResults = nlohmann::ordered_map<std::string, schema::LMOutput>;
using BatchStatusMap = std::map<std::string, schema::BatchStatus, std::less<>>;

class BatchOperations : public SupportedMethodsMixin {
 public:
  explicit BatchOperations(const OperationsInvoker& invoker, std::string class_name = "BatchOperations")
      : invoker_(invoker), class_name_(std::move(class_name)) {}
  virtual ~BatchOperations() = default;

  // Runs a whole batch and gives the outputs by request id. `max_iterations` bounds the
  // number of status checks (absent: none).
  boost::asio::awaitable<BatchResults> invoke(BatchRequests requests);
  boost::asio::awaitable<BatchResults> invoke(BatchRequests requests, std::optional<Json> hyperparameters,
                                              double status_check_interval, std::optional<long long> max_iterations);

  // Provider operations; the base refuses each.
  boost::asio::awaitable<std::string> create(BatchRequests requests, std::optional<Json> hyperparameters);
  boost::asio::awaitable<schema::BatchStatus> status(std::string batch_id);
  boost::asio::awaitable<BatchResults> retrieve(std::string batch_id, Json options);
  boost::asio::awaitable<std::vector<Json>> list();
  boost::asio::awaitable<void> cancel(std::string batch_id);

  // The provider's status text through its table; an unknown text logs a warning and
  // gives BatchStatus::UNKNOWN.
  schema::BatchStatus map_batch_status(std::string_view processing_status, const BatchStatusMap& batch_status_map) const;

  const std::string& class_name() const noexcept { return class_name_; }

  // How `invoke` waits between status checks; a steady timer by default. Tests put a fake
  // clock here so a long-running batch is polled without real waiting.
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)>;
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // The time limit of one `invoke` run in seconds; absent: none.
  void set_invoke_timeout(std::optional<double> seconds) { invoke_timeout_ = seconds; }
  std::optional<double> invoke_timeout() const noexcept { return invoke_timeout_; }

 protected:
  struct Implementation {
    std::function<boost::asio::awaitable<std::string>(BatchRequests, std::optional<Json>)> create;
    std::function<boost::asio::awaitable<schema::BatchStatus>(std::string)> status;
    std::function<boost::asio::awaitable<BatchResults>(std::string, Json)> retrieve;
    std::function<boost::asio::awaitable<std::vector<Json>>()> list;
    std::function<boost::asio::awaitable<void>(std::string)> cancel;
  };
  Implementation implementation;

  const OperationsInvoker& invoker() const noexcept { return invoker_; }

  // One batch run, without retry or error resolution. `created_batch_id` receives the id
  // of the job as soon as it exists.
  boost::asio::awaitable<BatchResults> run_once(const BatchRequests& requests, const std::optional<Json>& config,
                                                double status_check_interval, std::optional<long long> max_iterations,
                                                std::optional<std::string>& created_batch_id);
  // One attempt of `invoke`: first cancels the jobs of earlier failed attempts, then runs.
  // The job of a failed run goes into `orphans`.
  boost::asio::awaitable<BatchResults> attempt(const BatchRequests& requests, const std::optional<Json>& config,
                                               double status_check_interval, std::optional<long long> max_iterations,
                                               std::optional<std::string>& created_batch_id,
                                               std::vector<std::string>& orphans);
  // Cancels each job, logging what could not be cancelled; never throws but for cancellation.
  boost::asio::awaitable<void> cancel_orphans(std::vector<std::string>& orphans);

 private:
  const OperationsInvoker& invoker_;
  std::string class_name_;
  Sleeper sleeper_;
  std::optional<double> invoke_timeout_ = DEFAULT_BATCH_INVOKE_TIMEOUT;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
