/*
 * Implements batch jobs for the Anthropic invoker over the client's beta message batches
 * interface. The constructor binds the generic BatchOperations hooks to create, status, retrieve,
 * list and cancel. Each of these runs its request through the invoker's managed client via
 * use_client and logs the outcome. create builds one body from all requests using the invoker's
 * own message formatting and config handling. retrieve parses the downloaded result lines into one
 * LMOutput per custom ID, turning any entry it cannot read into a failure output instead of
 * throwing.
 */
#include <set>
#include <stdexcept>

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"

namespace vorn_rizurodez::lm_invoker {

using anthropic_schema::Key;
using anthropic_schema::OutputType;
using operations::BatchRequests;
using operations::BatchResults;
using provider_clients::anthropic::AsyncAnthropic;
using schema::BatchStatus;
using schema::LMOutput;

namespace anthropic_batch_detail {

// Null when the value is not an object or lacks the key, so callers can probe replies of any
// shape.
const Json* anthropic_batch_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An absent or non-string value yields an empty string, which callers treat as missing.
std::string anthropic_batch_text(const Json& object, std::string_view key) {
  const Json* value = anthropic_batch_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A failed entry is an otherwise default output whose finish_details carries the failure.
LMOutput anthropic_failure_output(Json finish_details) {
  LMOutput output;
  output.finish_details = std::move(finish_details);
  return output;
}

// Shapes a failure as {"error": {"type": ..., "message": ...}}.
Json anthropic_built_failure(std::string_view type, const std::string& message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = message;
  return Json{{"error", std::move(error)}};
}

}  // namespace anthropic_batch_detail

using namespace anthropic_batch_detail;

// Keys that belong to the batch request as a whole; build_batch_body lifts them out of request
// configs instead of copying them into each request's params.
const std::set<std::string, std::less<>>& ANTHROPIC_CREATE_BATCH_KEYS() {
  static const std::set<std::string, std::less<>> keys{std::string(Key::BETAS), std::string(Key::EXTRA_HEADERS),
                                                        std::string(Key::EXTRA_QUERY), std::string(Key::EXTRA_BODY),
                                                        std::string(Key::TIMEOUT)};
  return keys;
}

const operations::BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP() {
  static const operations::BatchStatusMap map{{std::string(OutputType::IN_PROGRESS), BatchStatus::IN_PROGRESS},
                                              {std::string(OutputType::CANCELING), BatchStatus::CANCELING},
                                              {std::string(OutputType::ENDED), BatchStatus::FINISHED}};
  return map;
}

// Each hook captures this, so the hooks act on this instance and reach the provider through
// invoker_.
AnthropicBatchOperations::AnthropicBatchOperations(AnthropicLMInvoker& invoker)
    : BatchOperations(invoker, "AnthropicBatchOperations"), invoker_(invoker) {
  implementation.create = [this](BatchRequests requests, std::optional<Json> hyperparameters) {
    return do_create(std::move(requests), std::move(hyperparameters));
  };
  implementation.status = [this](std::string batch_id) { return do_status(std::move(batch_id)); };
  implementation.retrieve = [this](std::string batch_id, Json options) {
    return do_retrieve(std::move(batch_id), std::move(options));
  };
  implementation.list = [this] { return do_list(); };
  implementation.cancel = [this](std::string batch_id) { return do_cancel(std::move(batch_id)); };
}

const std::set<std::string>& AnthropicBatchOperations::supported_methods() const {
  static const std::set<std::string> methods{"invoke", "create", "status", "retrieve", "list", "cancel"};
  return methods;
}

boost::asio::awaitable<Json> AnthropicBatchOperations::build_batch_body(const BatchRequests& requests,
                                                                        const std::optional<Json>& hyperparameters) {
  if (requests.empty()) {
    throw exceptions::RizurodezValueError("Requests cannot be empty. Provide at least one request and retry.");
  }
  const auto& batch_keys = ANTHROPIC_CREATE_BATCH_KEYS();
  Json body = Json::object();
  Json batch_requests = Json::array();
  bool first = true;
  for (const auto& [request_id, request] : requests) {
    auto [messages, config] = invoker_._process_batch_input(request, hyperparameters);
    Json params = Json::object();
    params["model"] = invoker_.model_name();
    params["messages"] = invoker_._format_messages(messages);
    // Awaited before config's keys are read, so whatever it settles is what the loop copies.
    co_await invoker_.resolve_thinking_mode(config);
    for (auto& [key, value] : config.items()) {
      // Batch-level keys come from the first request only: if it sets timeout 30 and the second
      // sets 60, the body gets 30 and neither request's params gets either; first turns false
      // after request one even when that request set none.
      if (batch_keys.count(key) != 0) {
        if (first) body[key] = value;
        continue;
      }
      // These two are filled from the request itself just above, so copying them from config would
      // overwrite them.
      if (key == "model" || key == "messages") {
        throw exceptions::RizurodezValueError("The configuration key '" + key +
                                              "' collides with a request parameter that the batch sets. Remove it "
                                              "from the hyperparameters and retry.");
      }
      params[key] = std::move(value);
    }
    first = false;
    Json entry = Json::object();
    entry["custom_id"] = request_id;
    entry["params"] = std::move(params);
    batch_requests.push_back(std::move(entry));
  }
  body[Key::REQUESTS] = std::move(batch_requests);
  // JSON cannot carry NaN or an infinity: refused here, before anything is sent.
  try {
    (void)pystyle::dumps(body, {.allow_nan = false});
  } catch (const std::invalid_argument&) {
    throw exceptions::RizurodezValueError(
        "A batch request holds a number that is not finite (NaN or an infinity). Use finite numbers and retry.");
  }
  co_return body;
}

boost::asio::awaitable<std::string> AnthropicBatchOperations::do_create(BatchRequests requests,
                                                                         std::optional<Json> hyperparameters) {
  Json body = co_await build_batch_body(requests, hyperparameters);
  auto send = [&body](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_return co_await client.beta.messages.batches.create(std::move(body));
  };
  Json batch = co_await invoker_.clients_->use_client(send);
  // A reply without a string id counts as a failed create, since later status, retrieve and cancel
  // calls need it.
  std::string batch_id = anthropic_batch_text(batch, Key::ID);
  if (batch_id.empty()) {
    throw exceptions::InvokerRuntimeError(
        exceptions::InvokerErrorArgs{.message = "The batch creation reply has no id. Check the endpoint and retry."});
  }
  invoker_.invoker_logger().info("Created batch job with ID " + pystyle::repr(batch_id) + " with " +
                                 std::to_string(requests.size()) + " requests.");
  co_return batch_id;
}

boost::asio::awaitable<BatchStatus> AnthropicBatchOperations::do_status(std::string batch_id) {
  auto lookup = [&batch_id](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_return co_await client.beta.messages.batches.retrieve(batch_id);
  };
  Json batch = co_await invoker_.clients_->use_client(lookup);
  // An absent processing_status reaches map_batch_status as an empty string.
  BatchStatus status = map_batch_status(anthropic_batch_text(batch, "processing_status"), ANTHROPIC_BATCH_STATUS_MAP());
  invoker_.invoker_logger().info("Batch job " + pystyle::repr(batch_id) + " status: " +
                                 pystyle::repr(std::string(pystyle::enum_traits<BatchStatus>::value(status))));
  co_return status;
}

boost::asio::awaitable<BatchResults> AnthropicBatchOperations::do_retrieve(std::string batch_id, Json /*options*/) {
  const auto& logger = invoker_.invoker_logger();
  auto download = [&batch_id, &logger](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<std::string> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    std::string text = co_await client.beta.messages.batches.results(batch_id);
    logger.info("Retrieved results for batch job with ID: " + pystyle::repr(batch_id) + ".");
    co_return text;
  };
  const std::string text = co_await invoker_.clients_->use_client(download);
  BatchResults results;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // Using <= lets the tail after the last newline be read as a line: "a\nb" gives a and b, "a\n"
  // gives a plus an empty piece that is skipped, and empty text gives one skipped piece and no
  // results.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    start = end + 1;
    // Counted before blank lines are skipped, so the numbers in warnings match 1-based line
    // positions in the download.
    ++line_number;
    if (piece.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    Json entry;
    try {
      entry = pystyle::loads(piece);
    } catch (const std::exception&) {
      // A line that is not JSON becomes null and falls into the not-a-result-entry branch below
      // rather than aborting the retrieval.
      entry = Json();
    }
    const Json* custom_id = anthropic_batch_member(entry, "custom_id");
    // An entry without a string custom_id is stored under the empty key.
    const std::string key = custom_id != nullptr && custom_id->is_string() ? custom_id->get<std::string>() : std::string();
    const Json* result = anthropic_batch_member(entry, "result");
    if (!entry.is_object() || result == nullptr || !result->is_object()) {
      std::string message = "Line " + std::to_string(line_number) + " of the results of batch " +
                            pystyle::repr(batch_id) + " is not a result entry.";
      logger.warning(message);
      results[key] = anthropic_failure_output(anthropic_built_failure("result_parse_error", message));
      continue;
    }
    const std::string type = anthropic_batch_text(*result, "type");
    if (type == OutputType::SUCCEEDED) {
      const Json* message = anthropic_batch_member(*result, "message");
      try {
        if (message == nullptr || !message->is_object()) throw std::invalid_argument("the entry has no message");
        // A missing message object is thrown here too, so it takes the same failure path as a
        // conversion error.
        results[key] = invoker_._process_standard_output(*message);
      } catch (const std::exception& error) {
        // One entry that cannot be converted keeps a failure of its own; the others stay.
        std::string text_of_failure = "Failed to convert the Anthropic batch result for custom ID " +
                                      pystyle::repr(key) + ": " + error.what();
        logger.warning(text_of_failure);
        results[key] = anthropic_failure_output(anthropic_built_failure("result_parse_error", text_of_failure));
      }
    } else if (type == OutputType::ERRORED) {
      const Json* error = anthropic_batch_member(*result, "error");
      // The provider's error object becomes finish_details, and an empty object is used when the
      // result has none.
      results[key] = anthropic_failure_output(error != nullptr ? *error : Json::object());
    } else {
      // Any other result type keeps the whole result object as finish_details.
      results[key] = anthropic_failure_output(*result);
    }
  }
  co_return results;
}

boost::asio::awaitable<std::vector<Json>> AnthropicBatchOperations::do_list() {
  auto pages = [](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<std::vector<Json>> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    std::vector<Json> batches;
    std::set<std::string> seen;
    Json query = Json::object();
    for (;;) {
      // query starts empty for the first page and afterwards carries after_id.
      Json page = co_await client.beta.messages.batches.list(query);
      const Json* data = anthropic_batch_member(page, "data");
      if (data != nullptr && data->is_array()) {
        for (const auto& batch : *data) batches.push_back(batch);
      }
      const Json* has_more = anthropic_batch_member(page, "has_more");
      // Paging ends unless has_more is literally true; a missing or non-boolean flag stops it.
      if (has_more == nullptr || !has_more->is_boolean() || !has_more->get<bool>()) break;
      std::string cursor = anthropic_batch_text(page, "last_id");
      // A page that moves the cursor nowhere would repeat forever.
      if (cursor.empty() || !seen.insert(cursor).second) break;
      query["after_id"] = cursor;
    }
    co_return batches;
  };
  std::vector<Json> batches = co_await invoker_.clients_->use_client(pages);
  invoker_.invoker_logger().info("Found " + std::to_string(batches.size()) + " batch jobs.");
  std::vector<Json> jobs;
  for (const auto& batch : batches) {
    Json job = Json::object();
    const Json* id = anthropic_batch_member(batch, Key::ID);
    // A batch with no id gets a null id rather than being dropped.
    job["id"] = id != nullptr ? *id : Json();
    // Status is mapped the same way as in do_status and stored as the enum's string value.
    job["status"] = pystyle::enum_traits<BatchStatus>::value(
        map_batch_status(anthropic_batch_text(batch, "processing_status"), ANTHROPIC_BATCH_STATUS_MAP()));
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

boost::asio::awaitable<void> AnthropicBatchOperations::do_cancel(std::string batch_id) {
  auto cancel = [&batch_id](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<void> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_await client.beta.messages.batches.cancel(batch_id);
  };
  co_await invoker_.clients_->use_client(cancel);
  // Logged only after the cancel call returns; a failed call propagates without this message.
  invoker_.invoker_logger().info("Cancelled batch job with ID: " + pystyle::repr(batch_id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
