/*
 * Runs Google Gen AI batch jobs of inlined requests for GoogleLMInvoker. GoogleLMInvoker::batch
 * lazily creates one GoogleBatchOperations holding a reference to the invoker, and its constructor
 * wires the base class's implementation callbacks to the do_ coroutines. Create builds one inlined
 * request per entry through the invoker's own input and formatting steps. Status and list map the
 * job's state string to BatchStatus, retrieve converts each inlined response into an LMOutput
 * keyed by request, and cancel stops a job. Every operation first refuses a Vertex invoker, then
 * takes a fresh client from the invoker.
 */
#include "vorn_rizurodez/lm_invoker/google_batch_operations.hpp"

#include <set>
#include <stdexcept>

#include "provider_clients/google/genai_client.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"

namespace vorn_rizurodez::lm_invoker {

using google_schema::JobState;
using google_schema::Key;
using operations::BatchRequests;
using operations::BatchResults;
using schema::BatchStatus;
using schema::LMOutput;

namespace google_batch_detail {

// Returns nullptr for non-objects, missing keys and explicit nulls alike, so callers treat a JSON
// null like an absent field.
const Json* google_batch_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Non-string or absent values read as an empty string, which callers use to mean absent.
std::string google_batch_text(const Json& object, std::string_view key) {
  const Json* value = google_batch_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A job comes back as a long-running operation: its name at the top (or in the metadata),
// its state and output in the metadata (the output also as the operation's response).
std::string google_job_name(const Json& operation) {
  std::string name = google_batch_text(operation, "name");
  // Falls back to metadata.name only when the top-level name is missing or empty.
  if (name.empty()) {
    if (const Json* metadata = google_batch_member(operation, "metadata")) name = google_batch_text(*metadata, "name");
  }
  return name;
}

// Prefers metadata.state; a top-level state is used only when the metadata has none.
std::string google_job_state(const Json& operation) {
  if (const Json* metadata = google_batch_member(operation, "metadata")) {
    std::string state = google_batch_text(*metadata, "state");
    if (!state.empty()) return state;
  }
  return google_batch_text(operation, "state");
}

const Json* google_inlined_responses(const Json& operation) {
  // Responses sit doubly nested, an inlinedResponses array inside an inlinedResponses object. Any
  // other shape, including a non-array list, gives nullptr.
  auto from = [](const Json* output) -> const Json* {
    if (output == nullptr) return nullptr;
    const Json* wrapper = google_batch_member(*output, "inlinedResponses");
    if (wrapper == nullptr) return nullptr;
    const Json* responses = google_batch_member(*wrapper, "inlinedResponses");
    return responses != nullptr && responses->is_array() ? responses : nullptr;
  };
  const Json* metadata = google_batch_member(operation, "metadata");
  // metadata.output is tried first, then the operation's response.
  if (const Json* found = from(metadata != nullptr ? google_batch_member(*metadata, "output") : nullptr)) return found;
  return from(google_batch_member(operation, "response"));
}

// A failed entry carries only finish_details, which holds the error description.
LMOutput google_failure_output(Json finish_details) {
  LMOutput output;
  output.finish_details = std::move(finish_details);
  return output;
}

bool google_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Turns the client's invalid_argument into a RizurodezValueError naming the ID, so a malformed ID
// fails before any request is sent.
std::string google_checked_job_name(std::string_view batch_id) {
  try {
    return provider_clients::google::Batches::job_name(batch_id);
  } catch (const std::invalid_argument&) {
    throw exceptions::RizurodezValueError("The batch ID " + pystyle::repr(std::string(batch_id)) +
                                          " is not a batch job name. Use the name that `create` returned and retry.");
  }
}

}  // namespace google_batch_detail

using namespace google_batch_detail;

// Maps bare job state names to BatchStatus; a cancelled job counts as FAILED.
const operations::BatchStatusMap& GOOGLE_JOB_STATE_MAP() {
  static const operations::BatchStatusMap map{{std::string(JobState::PENDING), BatchStatus::IN_PROGRESS},
                                              {std::string(JobState::RUNNING), BatchStatus::IN_PROGRESS},
                                              {std::string(JobState::SUCCEEDED), BatchStatus::FINISHED},
                                              {std::string(JobState::FAILED), BatchStatus::FAILED},
                                              {std::string(JobState::CANCELLED), BatchStatus::FAILED},
                                              {std::string(JobState::EXPIRED), BatchStatus::EXPIRED}};
  return map;
}

// Built once: each bare state is stored twice, under the JOB_STATE_ and BATCH_STATE_ prefixes, so
// both spellings of a reply's state resolve to the same status.
const operations::BatchStatusMap& GOOGLE_BATCH_STATUS_MAP() {
  static const operations::BatchStatusMap map = [] {
    operations::BatchStatusMap built;
    for (const char* prefix : {"JOB_STATE_", "BATCH_STATE_"}) {
      for (const auto& [state, status] : GOOGLE_JOB_STATE_MAP()) built.emplace(prefix + state, status);
    }
    return built;
  }();
  return map;
}

operations::BatchOperations& GoogleLMInvoker::batch() {
  // Created on the first call and reused afterwards, so every batch call goes through one object.
  if (!google_batch_) google_batch_ = std::make_unique<GoogleBatchOperations>(*this);
  return *google_batch_;
}

GoogleBatchOperations::GoogleBatchOperations(GoogleLMInvoker& invoker)
    : BatchOperations(invoker, "GoogleBatchOperations"), invoker_(invoker) {
  // Each callback captures this, so the callbacks are valid only while this object lives.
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

const std::set<std::string>& GoogleBatchOperations::supported_methods() const {
  static const std::set<std::string> methods{"invoke", "create", "status", "retrieve", "list", "cancel"};
  return methods;
}

void GoogleBatchOperations::refuse_vertex() const {
  if (invoker_.is_vertex()) {
    throw exceptions::RizurodezValueError(
        "Batch jobs of inlined requests are served by Google Gen AI only. Use an API key and retry.");
  }
}

Json GoogleBatchOperations::build_batch(const BatchRequests& requests, const std::optional<Json>& hyperparameters) {
  if (requests.empty()) {
    throw exceptions::RizurodezValueError("Requests cannot be empty. Provide at least one request and retry.");
  }
  // Works on a copy, so removing display_name leaves the caller's hyperparameters untouched.
  std::optional<Json> per_request = hyperparameters;
  Json display_name;
  // display_name is a batch-level field, not a generation setting. For example,
  // {"display_name":"x","temperature":0.2} names the batch x and sends temperature 0.2 with every
  // request.
  if (per_request && per_request->is_object()) {
    auto found = per_request->find("display_name");
    if (found != per_request->end()) {
      display_name = *found;
      per_request->erase(found);
      // Only a name given: the requests keep the invoker's default hyperparameters.
      if (per_request->empty()) per_request.reset();
    }
  }
  Json inlined = Json::array();
  for (const auto& [request_id, request] : requests) {
    // Each request is what one call would send: the system instruction, tools, response
    // schema, thinking and generation settings all come with it.
    auto [messages, config] = invoker_._process_batch_input(request, per_request);
    Json contents = invoker_._format_messages(messages);
    Json body = provider_clients::google::build_generate_content_request(std::move(contents), config);
    // metadata.key carries the request ID, so retrieve can map each response back to its request.
    inlined.push_back(Json{{"request", std::move(body)}, {"metadata", {{"key", request_id}}}});
  }
  // The model path is models/ followed by the invoker's model name.
  Json batch{{"model", "models/" + invoker_.model_name()}};
  if (!display_name.is_null()) batch["displayName"] = display_name;
  // The requests list is nested twice, as inputConfig.requests.requests.
  batch["inputConfig"] = {{"requests", {{"requests", std::move(inlined)}}}};
  // JSON cannot carry NaN or an infinity: refused here, before anything is sent.
  try {
    (void)pystyle::dumps(batch, {.allow_nan = false});
  } catch (const std::invalid_argument&) {
    throw exceptions::RizurodezValueError(
        "A batch request holds a number that is not finite (NaN or an infinity). Use finite numbers and retry.");
  }
  return batch;
}

boost::asio::awaitable<std::string> GoogleBatchOperations::do_create(BatchRequests requests,
                                                                      std::optional<Json> hyperparameters) {
  refuse_vertex();
  Json batch = build_batch(requests, hyperparameters);
  auto client = invoker_._client();
  auto& batches = client->batches;
  // The reply is a long-running operation, and its name is the batch ID returned to the caller.
  Json operation = co_await batches.create(invoker_.model_name(), batch);
  std::string name = google_job_name(operation);
  // A reply without a name leaves nothing to poll or retrieve, so it is an error.
  if (name.empty()) {
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The batch creation reply has no job name. Check the endpoint and retry.",
        .class_name = invoker_.class_name()});
  }
  invoker_.invoker_logger().info("Created batch job with ID " + pystyle::repr(name) + " with " +
                                 std::to_string(requests.size()) + " requests.");
  co_return name;
}

boost::asio::awaitable<BatchStatus> GoogleBatchOperations::do_status(std::string batch_id) {
  refuse_vertex();
  std::string name = google_checked_job_name(batch_id);
  auto client = invoker_._client();
  auto& batches = client->batches;
  Json operation = co_await batches.get(name);
  // The state is matched against the prefixed map, so both prefix spellings give the same status.
  BatchStatus status = map_batch_status(google_job_state(operation), GOOGLE_BATCH_STATUS_MAP());
  invoker_.invoker_logger().info("Batch job " + pystyle::repr(batch_id) + " status: " +
                                 pystyle::repr(std::string(pystyle::enum_traits<BatchStatus>::value(status))) + ".");
  co_return status;
}

boost::asio::awaitable<BatchResults> GoogleBatchOperations::do_retrieve(std::string batch_id, Json options) {
  refuse_vertex();
  const auto& logger = invoker_.invoker_logger();
  std::string name = google_checked_job_name(batch_id);
  auto client = invoker_._client();
  auto& batches = client->batches;
  Json operation = co_await batches.get(name);
  logger.info("Retrieved results for batch job with ID: " + pystyle::repr(batch_id) + ".");

  const std::string state = google_job_state(operation);
  // Suffix matching accepts the succeeded state under either prefix; every other state throws.
  if (!google_ends_with(state, JobState::SUCCEEDED)) {
    logger.info("Batch job " + pystyle::repr(batch_id) + " did not succeed with state " + pystyle::repr(state) + ".");
    std::string message;
    // A job still running gets a wait-and-retry message, while a finished failure adds the job's
    // error message when one is present.
    if (map_batch_status(state, GOOGLE_BATCH_STATUS_MAP()) == BatchStatus::IN_PROGRESS) {
      message = "Batch job " + pystyle::repr(batch_id) + " has not finished yet (state " + pystyle::repr(state) +
                "). Wait until its status is finished and retry.";
    } else {
      message = "Batch job " + pystyle::repr(batch_id) + " did not succeed with state " + pystyle::repr(state) + ".";
      if (const Json* error = google_batch_member(operation, "error")) {
        logger.info("Error: " + error->dump() + ".");
        std::string reason = google_batch_text(*error, "message");
        if (!reason.empty()) message += " Error: " + reason;
      }
      message += " Submit the batch again and retry.";
    }
    Json debug_info{{"batch_id", batch_id}, {"state", state}};
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = std::move(message), .class_name = invoker_.class_name(), .debug_info = std::move(debug_info)});
  }

  BatchResults results;
  const Json* responses = google_inlined_responses(operation);
  // A succeeded job with no inlined responses returns an empty result map, not an error.
  if (responses == nullptr || responses->empty()) {
    logger.info("No results found.");
    co_return results;
  }
  std::vector<std::string> custom_ids;
  // custom_request_ids, when given, must be an array of strings; an empty array means no custom
  // IDs are used.
  if (const Json* given = google_batch_member(options, Key::CUSTOM_REQUEST_IDS)) {
    if (!given->is_array()) {
      throw exceptions::RizurodezValueError("custom_request_ids must be a list of texts. Provide a list and retry.");
    }
    for (const auto& id : *given) {
      if (!id.is_string()) {
        throw exceptions::RizurodezValueError("custom_request_ids must be a list of texts. Provide a list and retry.");
      }
      custom_ids.push_back(id.get<std::string>());
    }
  }
  // Custom IDs are matched to responses by position, so their count must equal the number of
  // responses.
  if (!custom_ids.empty() && custom_ids.size() != responses->size()) {
    throw exceptions::RizurodezValueError(
        "The length of custom_request_ids must match the number of responses. Provide one custom request ID per "
        "response and retry.");
  }
  for (std::size_t index = 0; index < responses->size(); ++index) {
    const Json& entry = (*responses)[index];
    std::string key;
    // The key comes from the custom ID at this position, else the entry's metadata key, else the
    // 1-based position. For example, a third entry without metadata gets key 3, and entries
    // sharing a key overwrite earlier ones.
    if (!custom_ids.empty()) {
      key = custom_ids[index];
    } else if (const Json* metadata = google_batch_member(entry, "metadata");
               metadata != nullptr && !google_batch_text(*metadata, "key").empty()) {
      key = google_batch_text(*metadata, "key");
    } else {
      key = std::to_string(index + 1);
    }
    const Json* response = google_batch_member(entry, "response");
    const Json* error = google_batch_member(entry, "error");
    if (response != nullptr && response->is_object()) {
      LMOutput output;
      std::string failure;
      try {
        // A conversion failure is caught per entry and its text is handled after the try, so one
        // bad response does not abort the rest.
        co_await invoker_._process_standard_output(*response, output);
      } catch (const std::exception& conversion_error) {
        failure = conversion_error.what();
      }
      if (failure.empty()) {
        results[key] = std::move(output);
        continue;
      }
      // One response that cannot be converted keeps a failure of its own; the others stay.
      std::string text = "Failed to convert the Google batch result for request " + pystyle::repr(key) + ": " + failure;
      logger.warning(text);
      results[key] = google_failure_output(Json{{"error", {{"status", "RESULT_PARSE_ERROR"}, {"message", text}}}});
    } else if (error != nullptr) {
      // An error that is an object is used as finish_details unchanged; any other error value is
      // wrapped under an error key.
      results[key] = google_failure_output(error->is_object() ? *error : Json{{"error", *error}});
    } else {
      // An entry with neither a response object nor an error becomes a NO_RESULT failure.
      results[key] = google_failure_output(
          Json{{"error",
                {{"status", "NO_RESULT"}, {"message", "The batch job returned neither a response nor an error."}}}});
    }
  }
  co_return results;
}

boost::asio::awaitable<std::vector<Json>> GoogleBatchOperations::do_list() {
  refuse_vertex();
  auto client = invoker_._client();
  auto& batches = client->batches;
  std::vector<Json> jobs;
  std::set<std::string> seen_tokens;
  std::string page_token;
  // Starts with an empty token and follows nextPageToken until a page returns none.
  for (;;) {
    Json page = co_await batches.list(page_token);
    if (const Json* operations = google_batch_member(page, "operations"); operations != nullptr && operations->is_array()) {
      for (const auto& operation : *operations) {
        Json job = Json::object();
        // Each job is reported as its name and mapped status; a nameless operation gives an empty
        // ID.
        job[std::string(Key::ID)] = google_job_name(operation);
        job[std::string(Key::STATUS)] = pystyle::enum_traits<BatchStatus>::value(
            map_batch_status(google_job_state(operation), GOOGLE_BATCH_STATUS_MAP()));
        jobs.push_back(std::move(job));
      }
    }
    page_token = google_batch_text(page, "nextPageToken");
    // A page that names a token already followed would repeat forever.
    if (page_token.empty() || !seen_tokens.insert(page_token).second) break;
  }
  invoker_.invoker_logger().info("Found " + std::to_string(jobs.size()) + " batch jobs.");
  co_return jobs;
}

boost::asio::awaitable<void> GoogleBatchOperations::do_cancel(std::string batch_id) {
  refuse_vertex();
  std::string name = google_checked_job_name(batch_id);
  auto client = invoker_._client();
  auto& batches = client->batches;
  // The cancel call returns nothing, and the log line runs only if the call did not throw.
  co_await batches.cancel(name);
  invoker_.invoker_logger().info("Cancelled batch job with ID: " + pystyle::repr(batch_id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
