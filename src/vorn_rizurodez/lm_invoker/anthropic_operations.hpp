#pragma once
// The batch, file and skill namespaces of the Anthropic invoker. Each keeps the invoker it
// was made for (its client, key tables, message formatting and answer processing serve the
// operations); the provider operations themselves are added family by family, and until
// then each refuses as its base does. The batch namespace implements all of its operations.
//
//   auto& batches = invoker->batch();            // AnthropicBatchOperations, made once
//   batches.class_name();                        // "AnthropicBatchOperations"

#include <set>
#include <string>

#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class AnthropicLMInvoker;
using Json = nlohmann::ordered_json;

// The configuration keys that belong to the batch-creation call, not to single requests.
const std::set<std::string, std::less<>>& ANTHROPIC_CREATE_BATCH_KEYS();
// The message batch processing statuses and what each means here.
const operations::BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP();

// Message batches: every request goes in one creation call under its request id as custom
// id (the whole batch is built before the call; an empty request map is refused).
// `retrieve` reads the results stream: a succeeded entry becomes the invoker's converted
// message, any other entry (errored, canceled, expired) an output without items whose
// `finish_details` hold the error (or the whole result); an entry that cannot be read or
// converted gets a failure output of its own and never drops the others (a line without a
// custom id is kept under the empty key). `list` follows the paging to the end.
class AnthropicBatchOperations : public operations::BatchOperations {
 public:
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }
  // invoke, create, status, retrieve, list and cancel.
  const std::set<std::string>& supported_methods() const override;

  // The creation call's body: the batch-level entries of the first request's configuration,
  // then "requests". Input processing and formatting errors propagate.
  // Thinking records are completed as for a call (the model's thinking mode is looked up once).
  boost::asio::awaitable<Json> build_batch_body(const operations::BatchRequests& requests,
                                                const std::optional<Json>& hyperparameters);

 private:
  boost::asio::awaitable<std::string> do_create(operations::BatchRequests requests, std::optional<Json> hyperparameters);
  boost::asio::awaitable<schema::BatchStatus> do_status(std::string batch_id);
  boost::asio::awaitable<operations::BatchResults> do_retrieve(std::string batch_id, Json options);
  boost::asio::awaitable<std::vector<Json>> do_list();
  boost::asio::awaitable<void> do_cancel(std::string batch_id);

  AnthropicLMInvoker& invoker_;
};

class AnthropicFileOperations : public operations::FileOperations {
 public:
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  AnthropicLMInvoker& invoker_;
};

class AnthropicSkillOperations : public operations::SkillOperations {
 public:
  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  AnthropicLMInvoker& invoker_;
};

}  // namespace vorn_rizurodez::lm_invoker
