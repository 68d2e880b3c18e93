#pragma once
// The batch namespace of the OpenAI Responses invoker (and its Azure variant): many
// independent Responses requests written as one JSON Lines file, uploaded, and run as one
// provider batch job.
//
//   auto& batches = invoker->batch();                       // OpenAIBatchOperations, made once
//   BatchRequests requests;
//   requests.emplace("q1", schema::LMInput(std::string("Hello")));
//   std::string id = co_await batches.create(requests, std::nullopt);   // upload + batch job
//   BatchStatus status = co_await batches.status(id);                    // IN_PROGRESS, FINISHED, ...
//   BatchResults outputs = co_await batches.retrieve(id, Json::object()); // "q1" -> LMOutput
//   auto jobs = co_await batches.list();                                 // [{"id", "status"}, ...]
//   co_await batches.cancel(id);
//
// Every request goes through the invoker's own input processing and message formatting, and
// the whole file is built before the first provider call, so a bad request uploads nothing.
// A number JSON cannot carry (NaN, an infinity) is refused before the upload; when the
// batch job cannot be opened, the uploaded file is deleted again (best effort).
//
// `retrieve` reads the output file and the error file of a completed job. Each line becomes
// the invoker's converted output under its custom id, or a failure output (no items; the
// failure in `finish_details`) when the request failed or its line cannot be read; one bad
// line never drops the others. A line without a custom id is kept under the empty key.
// A job that is not completed gives an empty map (its state is logged).
//
// `list` follows the provider's paging to the end.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class OpenAILMInvoker;
using Json = nlohmann::ordered_json;

// The provider's batch status texts and what each means here.
const operations::BatchStatusMap& OPENAI_BATCH_STATUS_MAP();
// The relative URL of every request line and the endpoint of every job.
inline constexpr std::string_view OPENAI_RESPONSES_API_ENDPOINT = "/v1/responses";
// The completion window asked for every job.
inline constexpr std::string_view DEFAULT_BATCH_COMPLETION_WINDOW = "24h";

class OpenAIBatchOperations : public operations::BatchOperations {
 public:
  explicit OpenAIBatchOperations(OpenAILMInvoker& invoker);
  OpenAILMInvoker& invoker() const noexcept { return invoker_; }
  // invoke, create, status, retrieve, list and cancel.
  const std::set<std::string>& supported_methods() const override;

  // The JSON Lines text of the requests: one request line per entry, in map order, joined by
  // "\n" (none after the last), ASCII only; MCP authentications resolved as for a call.
  // RizurodezValueError for a non-finite number; input processing and formatting errors
  // propagate.
  boost::asio::awaitable<std::string> build_batch_input(const operations::BatchRequests& requests,
                                                        const std::optional<Json>& hyperparameters);

  // One parsed line of an output or error file as an output: the converted response, or a
  // failure output whose `finish_details` names the failure.
  schema::LMOutput _process_batch_result(const Json& data) const;

 private:
  boost::asio::awaitable<std::string> do_create(operations::BatchRequests requests,
                                                std::optional<Json> hyperparameters);
  boost::asio::awaitable<schema::BatchStatus> do_status(std::string batch_id);
  boost::asio::awaitable<operations::BatchResults> do_retrieve(std::string batch_id, Json options);
  boost::asio::awaitable<std::vector<Json>> do_list();
  boost::asio::awaitable<void> do_cancel(std::string batch_id);
  // The lines of one downloaded file into `results`, in order.
  void add_file_results(std::string_view text, std::string_view file_kind, operations::BatchResults& results) const;

  OpenAILMInvoker& invoker_;
};

}  // namespace vorn_rizurodez::lm_invoker
