#pragma once
// The `batch` namespace of a Google invoker: Gen AI batch jobs of inlined requests.
//
//   auto& batches = invoker->batch();                       // GoogleBatchOperations, made once
//   BatchRequests requests;
//   requests.emplace("q1", schema::LMInput(std::string("Hello")));
//   std::string id = co_await batches.create(requests, Json{{"temperature", 0.2}});   // "batches/123"
//   co_await batches.status(id);                            // BatchStatus::IN_PROGRESS, ...
//   auto outputs = co_await batches.retrieve(id, Json::object());   // keyed "q1", ...
//   auto all = co_await batches.invoke(requests);           // create, poll, retrieve
//
// Each inlined request is the request one call would send: the contents, the system
// instruction, the tools, the response schema, the thinking settings and the generation
// settings (the invoker's defaults, or `hyperparameters`). A "display_name" among the
// hyperparameters names the job instead. Each request carries its request id as its
// metadata key, and `retrieve` keys the outputs by it (or by the caller's
// "custom_request_ids", one per response; else "1", "2", ... by position).
//
// `retrieve` of a job that did not succeed (pending, running, failed, cancelled, expired)
// raises InvokerRuntimeError naming the state (and the job's error); a request that failed
// inside a succeeded job, or whose response cannot be converted, gets an output without
// items whose `finish_details` hold the error. `list` follows the listing's pages to the
// end. Vertex AI serves no inlined batch jobs: every operation raises RizurodezValueError.
// The calls go through the invoker's shared client.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class GoogleLMInvoker;
using Json = nlohmann::ordered_json;

// Gen AI job states without their prefix, and what each means here.
const operations::BatchStatusMap& GOOGLE_JOB_STATE_MAP();
// The states as the service names them: "JOB_STATE_" and "BATCH_STATE_" before each state.
const operations::BatchStatusMap& GOOGLE_BATCH_STATUS_MAP();

class GoogleBatchOperations : public operations::BatchOperations {
 public:
  explicit GoogleBatchOperations(GoogleLMInvoker& invoker);
  // invoke, create, status, retrieve, list and cancel.
  const std::set<std::string>& supported_methods() const override;

  // The job to create: its display name (when given) and the inlined requests, in order.
  // RizurodezValueError for an empty request map or a number that is not finite; input
  // processing and formatting errors propagate.
  Json build_batch(const operations::BatchRequests& requests, const std::optional<Json>& hyperparameters);

 private:
  boost::asio::awaitable<std::string> do_create(operations::BatchRequests requests, std::optional<Json> hyperparameters);
  boost::asio::awaitable<schema::BatchStatus> do_status(std::string batch_id);
  boost::asio::awaitable<operations::BatchResults> do_retrieve(std::string batch_id, Json options);
  boost::asio::awaitable<std::vector<Json>> do_list();
  boost::asio::awaitable<void> do_cancel(std::string batch_id);
  void refuse_vertex() const;

  GoogleLMInvoker& invoker_;
};

}  // namespace vorn_rizurodez::lm_invoker
