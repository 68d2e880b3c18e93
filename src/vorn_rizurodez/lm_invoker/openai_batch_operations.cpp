/*
 * Runs the batch jobs of the OpenAI invoker. Creating one turns every request into one JSON line,
 * using the invoker's own batch input processing and message formatting, then uploads the text as
 * a file and opens a job on it; if the job cannot be opened, the upload is deleted again. Status
 * and listing map the service's states onto BatchStatus. Retrieval downloads the output and error
 * files and turns each line into an LMOutput keyed by its custom id. Every service call borrows a
 * client through the invoker's clients_->use_client. The constructor fills the base class's
 * implementation slots with lambdas that capture this.
 */
#include "vorn_rizurodez/lm_invoker/openai_batch_operations.hpp"

#include <set>
#include <stdexcept>

#include "provider_clients/openai/async_openai.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using operations::BatchRequests;
using operations::BatchResults;
using openai_schema::Key;
using openai_schema::OpenAIBatchStatus;
using provider_clients::openai::AsyncOpenAI;
using schema::BatchStatus;
using schema::LMOutput;

namespace openai_batch_detail {

// A value counts as empty when it is absent, null, false, zero, or an empty text, list or map.
bool is_empty_value(const Json* value) {
  // Numbers are compared as doubles, so 0, 0.0 and -0.0 all count as empty. A value such as 1 or
  // "x" does not.
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  if (value->is_string() || value->is_array() || value->is_object()) return value->empty();
  return false;
}

// Gives null both when the value is not an object and when the key is absent, so callers can chain
// lookups without checking the type first.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // A value that is not a string reads the same as a missing one, "". A numeric id, for example,
  // counts as no id.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The custom id as the logs show it: quoted, or None when the line has none.
std::string shown_id(const Json* custom_id) {
  // A present value is shown as the repr of its JSON value, so a string id and a numeric id appear
  // differently in the logs.
  if (custom_id == nullptr || custom_id->is_null()) return "None";
  return pystyle::repr(*custom_id);
}

LMOutput failure_output(Json finish_details) {
  LMOutput output;
  output.finish_details = std::move(finish_details);
  return output;
}

// Builds the shape {"error": {"type": ..., "message": ...}}. Failed lines carry it as finish
// details, so their failures look like provider errors.
Json built_failure(std::string_view type, const std::string& message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = message;
  return Json{{"error", std::move(error)}};
}

// The status code of a line's response, when it is a whole number.
std::optional<long long> status_code_of(const Json& response) {
  // Only integer JSON numbers count: a code written as 404.0 gives nullopt, and that response is
  // not treated as refused.
  const Json* code = member(response, "status_code");
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  return code->get<long long>();
}

}  // namespace openai_batch_detail

using namespace openai_batch_detail;

const operations::BatchStatusMap& OPENAI_BATCH_STATUS_MAP() {
  // Several provider states share one BatchStatus: validating, in_progress and finalizing all
  // count as in progress, and a cancelled job counts as failed.
  static const operations::BatchStatusMap map{
      {std::string(OpenAIBatchStatus::VALIDATING), BatchStatus::IN_PROGRESS},
      {std::string(OpenAIBatchStatus::IN_PROGRESS), BatchStatus::IN_PROGRESS},
      {std::string(OpenAIBatchStatus::FINALIZING), BatchStatus::IN_PROGRESS},
      {std::string(OpenAIBatchStatus::COMPLETED), BatchStatus::FINISHED},
      {std::string(OpenAIBatchStatus::CANCELLING), BatchStatus::CANCELING},
      {std::string(OpenAIBatchStatus::CANCELLED), BatchStatus::FAILED},
      {std::string(OpenAIBatchStatus::FAILED), BatchStatus::FAILED},
      {std::string(OpenAIBatchStatus::EXPIRED), BatchStatus::EXPIRED},
  };
  return map;
}

namespace {
const std::set<std::string>& openai_batch_methods() {
  // "invoke" is listed as supported, but this constructor fills no slot for it; only the other
  // five get lambdas.
  static const std::set<std::string> methods{"invoke", "create", "status", "retrieve", "list", "cancel"};
  return methods;
}
}  // namespace

OpenAIBatchOperations::OpenAIBatchOperations(OpenAILMInvoker& invoker)
    : BatchOperations(invoker, "OpenAIBatchOperations"), invoker_(invoker) {
  // Each lambda captures this, so the object must stay alive as long as the base class may call
  // them. OpenAILMInvoker::batch keeps it in openai_batch_ for that reason.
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

const std::set<std::string>& OpenAIBatchOperations::supported_methods() const { return openai_batch_methods(); }

boost::asio::awaitable<std::string> OpenAIBatchOperations::build_batch_input(
    const BatchRequests& requests, const std::optional<Json>& hyperparameters) {
  // Lines follow the iteration order of requests and are separated by '\n', with no newline after
  // the last one. Every request uses the same hyperparameters.
  std::string text;
  bool first = true;
  for (const auto& [request_id, request] : requests) {
    // Each request goes through the invoker's batch input processing and formatting, so a request
    // that fails validation throws before anything is uploaded.
    auto [messages, config] = invoker_._process_batch_input(request, hyperparameters);
    Json body = Json::object();
    body[Key::MODEL] = invoker_.model_name();
    body[Key::INPUT] = invoker_._format_messages(messages);
    // MCP tools carry references to their authentication; the request gets current tokens.
    Json resolved = co_await invoker_._transform_mcp_connector_auth(std::move(config));
    // Config entries are written after model and input, so a config key with either name replaces
    // that field in the line's body.
    for (auto& [key, value] : resolved.items()) body[key] = std::move(value);
    Json line = Json::object();
    line[Key::CUSTOM_ID] = request_id;
    line[Key::METHOD] = Key::METHOD_POST;
    line[Key::URL] = OPENAI_RESPONSES_API_ENDPOINT;
    line[Key::BODY] = std::move(body);
    if (!first) text.push_back('\n');
    first = false;
    try {
      // With allow_nan set to false the dump throws invalid_argument on NaN or an infinity. That
      // error is turned into a value error naming the request.
      pystyle::dump_to(text, line, {.allow_nan = false});
    } catch (const std::invalid_argument&) {
      throw exceptions::RizurodezValueError(
          "The batch request " + pystyle::repr(request_id) +
          " holds a number that is not finite (NaN or an infinity), which a batch input file cannot carry. Use "
          "finite numbers and retry.");
    }
  }
  co_return text;
}

boost::asio::awaitable<std::string> OpenAIBatchOperations::do_create(BatchRequests requests,
                                                                      std::optional<Json> hyperparameters) {
  // The whole input is built before a client is borrowed, so a bad request never reaches the
  // service.
  std::string input = co_await build_batch_input(requests, hyperparameters);
  const auto& logger = invoker_.invoker_logger();
  auto upload_and_open = [&input, &logger](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<std::string> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    std::string purpose = "batch";
    Json file = co_await client.files.create(std::move(input), std::move(purpose));
    const std::string file_id = text_member(file, Key::ID);
    // A reply without an id ends the creation here, before any job exists.
    if (file_id.empty()) {
      throw exceptions::InvokerRuntimeError(
          exceptions::InvokerErrorArgs{.message = "The file upload reply has no id. Check the endpoint and retry."});
    }
    Json body = Json::object();
    body["input_file_id"] = file_id;
    body["endpoint"] = OPENAI_RESPONSES_API_ENDPOINT;
    body["completion_window"] = DEFAULT_BATCH_COMPLETION_WINDOW;
    // C++ allows no co_await inside a catch handler, so the failure is stored and the delete is
    // awaited after the try block.
    std::exception_ptr failure;
    try {
      Json batch = co_await client.batches.create(std::move(body));
      std::string batch_id = text_member(batch, Key::ID);
      if (batch_id.empty()) {
        throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
            .message = "The batch creation reply has no id. Check the endpoint and retry."});
      }
      co_return batch_id;
    } catch (...) {
      failure = std::current_exception();
    }
    // The job was not opened: the uploaded input would only linger, so it goes again.
    // A cancellation that arrives during the clean-up passes on; other failures are logged.
    if (!vorn_core::is_cancellation(failure)) {
      std::exception_ptr cleanup_failure;
      try {
        std::string to_delete = file_id;
        co_await client.files.remove(std::move(to_delete));
      } catch (...) {
        cleanup_failure = std::current_exception();
      }
      // A cancellation during the delete replaces the original failure. Any other delete error is
      // only logged.
      if (vorn_core::is_cancellation(cleanup_failure)) std::rethrow_exception(cleanup_failure);
      if (cleanup_failure) {
        logger.warning("Failed to delete the batch input file " + pystyle::repr(file_id) + ": " +
                       vorn_core::message_of(cleanup_failure));
      }
    }
    // When the delete was tried, the job-creation failure is the one rethrown, whether or not the
    // delete worked.
    std::rethrow_exception(failure);
  };
  std::string batch_id = co_await invoker_.clients_->use_client(upload_and_open);
  logger.info("Created batch job with ID " + pystyle::repr(batch_id) + " with " + std::to_string(requests.size()) +
              " requests.");
  co_return batch_id;
}

boost::asio::awaitable<BatchStatus> OpenAIBatchOperations::do_status(std::string batch_id) {
  auto lookup = [&batch_id](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_return co_await client.batches.retrieve(batch_id);
  };
  Json batch = co_await invoker_.clients_->use_client(lookup);
  // A reply without a status gives "" to map_batch_status.
  BatchStatus status = map_batch_status(text_member(batch, Key::STATUS), OPENAI_BATCH_STATUS_MAP());
  invoker_.invoker_logger().info("Batch job " + pystyle::repr(batch_id) + " status: " +
                                 pystyle::repr(std::string(pystyle::enum_traits<BatchStatus>::value(status))));
  co_return status;
}

namespace {
// Carries the batch record and the raw text of both files out of the client lambda, so the lines
// are parsed after the client is returned.
struct OpenAIBatchDownload {
  Json batch;
  std::optional<std::string> output;
  std::optional<std::string> errors;
};
}  // namespace

boost::asio::awaitable<BatchResults> OpenAIBatchOperations::do_retrieve(std::string batch_id, Json /*options*/) {
  const auto& logger = invoker_.invoker_logger();
  auto download = [&batch_id, &logger](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<OpenAIBatchDownload> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    OpenAIBatchDownload result;
    result.batch = co_await client.batches.retrieve(batch_id);
    const std::string state = text_member(result.batch, Key::STATUS);
    // A job that has not completed gets no download, so retrieve returns an empty result map after
    // only logging the state and any errors.
    if (state != OpenAIBatchStatus::COMPLETED) {
      logger.info("Batch job " + pystyle::repr(batch_id) + " did not succeed with state " + pystyle::repr(state) + ".");
      if (const Json* errors = member(result.batch, "errors"); !is_empty_value(errors)) {
        logger.info("Error: " + errors->dump() + ".");
      }
      co_return result;
    }
    // A completed job without an output file (every request failed) has nothing to download there.
    if (std::string output_id = text_member(result.batch, "output_file_id"); !output_id.empty()) {
      result.output = co_await client.files.content(std::move(output_id));
    }
    if (std::string error_id = text_member(result.batch, "error_file_id"); !error_id.empty()) {
      result.errors = co_await client.files.content(std::move(error_id));
    }
    co_return result;
  };
  OpenAIBatchDownload downloaded = co_await invoker_.clients_->use_client(download);
  BatchResults results;
  // Output lines go in first and error lines second, so an error line with the same custom id
  // replaces that key's output.
  if (downloaded.output) add_file_results(*downloaded.output, "output", results);
  if (downloaded.errors) add_file_results(*downloaded.errors, "error", results);
  if (text_member(downloaded.batch, Key::STATUS) == OpenAIBatchStatus::COMPLETED) {
    logger.info("Retrieved results for batch job with ID: " + pystyle::repr(batch_id) + ".");
  }
  co_return results;
}

void OpenAIBatchOperations::add_file_results(std::string_view text, std::string_view file_kind,
                                             BatchResults& results) const {
  const auto& logger = invoker_.invoker_logger();
  std::size_t line_number = 0;
  std::size_t start = 0;
  // Splits on '\n' with start <= size, so text without a trailing newline still yields its last
  // line. Text "a\nb" gives "a" then "b". Text ending in '\n', or empty text, gives one last empty
  // piece, which is skipped as blank.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Blank lines are still counted, so the numbers in the warnings match the file's own line
    // numbers.
    if (piece.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    Json data;
    try {
      // Text that does not parse becomes null and falls into the non-object case below, together
      // with arrays, numbers and strings.
      data = pystyle::loads(piece);
    } catch (const std::exception&) {
      data = Json();
    }
    if (!data.is_object()) {
      // Unreadable: kept under the empty key, so the failure is seen and the other lines stay.
      std::string message = "Line " + std::to_string(line_number) + " of the batch " + std::string(file_kind) +
                            " file is not a JSON object.";
      logger.warning(message);
      // Every unreadable line writes the same "" key, so only the last such failure is kept. A
      // line without a custom id also lands under "".
      results[""] = failure_output(built_failure("response_parse_error", message));
      continue;
    }
    const Json* custom_id = member(data, Key::CUSTOM_ID);
    // A string id is used as it is, and any other non-null id as its JSON text (7 becomes "7"). An
    // absent or null id becomes "", so two lines with the same key keep only the later one.
    std::string key = custom_id != nullptr && custom_id->is_string() ? custom_id->get<std::string>()
                      : custom_id != nullptr && !custom_id->is_null() ? custom_id->dump()
                                                                       : std::string();
    results[key] = _process_batch_result(data);
  }
}

LMOutput OpenAIBatchOperations::_process_batch_result(const Json& data) const {
  const auto& logger = invoker_.invoker_logger();
  const Json* custom_id = member(data, Key::CUSTOM_ID);
  const std::string shown = shown_id(custom_id);
  // A non-empty top-level error is checked first: it becomes the finish details as it stands,
  // without being rewrapped.
  if (const Json* error = member(data, Key::ERROR); !is_empty_value(error)) {
    logger.warning("Batch result for custom ID " + shown + " has a provider error: " + pystyle::repr(*error) + ".");
    return failure_output(*error);
  }
  const Json* response = member(data, Key::RESPONSE);
  const Json* body = response != nullptr ? member(*response, Key::BODY) : nullptr;
  // A request refused by the service (an error-file line): its body holds the service's error.
  if (response != nullptr) {
    // A status code of 400 or more is taken as a refusal. The error reported is the body's "error"
    // when present, else the whole body, else {"status_code": code}. For example, 429 with body
    // {"error": {...}} reports that inner object.
    if (auto code = status_code_of(*response); code && *code >= 400) {
      Json error = body != nullptr && member(*body, Key::ERROR) != nullptr ? *member(*body, Key::ERROR)
                   : body != nullptr                                    ? *body
                                                                        : Json{{"status_code", *code}};
      logger.warning("Batch result for custom ID " + shown + " has a provider error: " + pystyle::repr(error) + ".");
      return failure_output(std::move(error));
    }
  }
  // A missing body, and also an empty or null one, is reported as response_body_missing. A body of
  // false or 0 lands here too, because it counts as empty.
  if (is_empty_value(body)) {
    std::string message = "OpenAI batch result for custom ID " + shown + " has no response body.";
    logger.warning(message);
    return failure_output(built_failure("response_body_missing", message));
  }
  if (!body->is_object()) {
    std::string message = "Failed to parse the OpenAI batch response body for custom ID " + shown + ".";
    logger.warning(message);
    return failure_output(built_failure("response_parse_error", message));
  }
  // A response that failed at the provider is a failed request, not a failed retrieval.
  if (text_member(*body, Key::STATUS) == openai_schema::ResponseStatus::FAILED) {
    const Json* error = member(*body, Key::ERROR);
    std::string reported = error != nullptr ? text_member(*error, "message") : std::string();
    if (reported.empty()) reported = "The model provider reported an error in the response.";
    Json failure = built_failure("response_failed", reported);
    if (error != nullptr && member(*error, "code") != nullptr) failure["error"]["code"] = *member(*error, "code");
    logger.warning("Batch result for custom ID " + shown + " reports a failed response: " + reported);
    return failure_output(std::move(failure));
  }
  try {
    // Only now is the body converted by the invoker's standard output path. A validation failure
    // has its details logged, while any other exception's text goes into the stored message.
    return invoker_._process_standard_output(*body);
  } catch (const schema::ValidationError& error) {
    std::string message = "Failed to parse the OpenAI batch response body for custom ID " + shown + ".";
    logger.warning(message + "\n" + error.what());
    return failure_output(built_failure("response_parse_error", message));
  } catch (const std::exception& error) {
    // Any other conversion failure stays with its own line.
    std::string message = "Failed to convert the OpenAI batch response for custom ID " + shown + ": " + error.what();
    logger.warning(message);
    return failure_output(built_failure("response_parse_error", message));
  }
}

boost::asio::awaitable<std::vector<Json>> OpenAIBatchOperations::do_list() {
  auto pages = [](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<std::vector<Json>> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    std::vector<Json> batches;
    std::set<std::string> seen_cursors;
    Json query = Json::object();
    // Pages are requested with an "after" cursor taken from last_id, or else from the last item's
    // id. Paging stops when has_more is not a true boolean, when no cursor can be found, or when a
    // cursor repeats.
    for (;;) {
      Json page = co_await client.batches.list(query);
      const Json* data = member(page, "data");
      if (data != nullptr && data->is_array()) {
        for (const auto& batch : *data) batches.push_back(batch);
      }
      const Json* has_more = member(page, "has_more");
      if (has_more == nullptr || !has_more->is_boolean() || !has_more->get<bool>()) break;
      std::string cursor = text_member(page, "last_id");
      if (cursor.empty() && data != nullptr && data->is_array() && !data->empty()) {
        cursor = text_member(data->back(), Key::ID);
      }
      // A page that moves the cursor nowhere would repeat forever.
      if (cursor.empty() || !seen_cursors.insert(cursor).second) break;
      query["after"] = cursor;
    }
    co_return batches;
  };
  std::vector<Json> batches = co_await invoker_.clients_->use_client(pages);
  invoker_.invoker_logger().info("Found " + std::to_string(batches.size()) + " batch jobs.");
  std::vector<Json> jobs;
  jobs.reserve(batches.size());
  for (const auto& batch : batches) {
    Json job = Json::object();
    // The id is copied as it stands, or null when absent. The status is the text value of the
    // mapped BatchStatus, not the provider's raw state.
    job["id"] = member(batch, Key::ID) != nullptr ? *member(batch, Key::ID) : Json();
    job["status"] = pystyle::enum_traits<BatchStatus>::value(
        map_batch_status(text_member(batch, Key::STATUS), OPENAI_BATCH_STATUS_MAP()));
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

boost::asio::awaitable<void> OpenAIBatchOperations::do_cancel(std::string batch_id) {
  // The request is sent without first checking the job's state; the success message is logged once
  // the call returns.
  auto cancel = [&batch_id](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<void> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_await client.batches.cancel(batch_id);
  };
  co_await invoker_.clients_->use_client(cancel);
  invoker_.invoker_logger().info("Cancelled batch job with ID: " + pystyle::repr(batch_id) + ".");
}

operations::BatchOperations& OpenAILMInvoker::batch() {
  // Created on first use and reused afterwards, so every call returns the same object, and the
  // lambdas capturing it stay valid while the invoker lives.
  if (!openai_batch_) openai_batch_ = std::make_unique<OpenAIBatchOperations>(*this);
  return *openai_batch_;
}

}  // namespace vorn_rizurodez::lm_invoker
