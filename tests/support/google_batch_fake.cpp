/*
 * Serves a Gen AI batch interface on a FakeServer. The constructor registers a creation route and
 * a paged listing route, and each accepted creation or add_job registers that job's status and
 * cancel routes. Every handler and accessor takes the recursive mutex, and register_routes runs
 * while it is already held. A job's state is worked out afresh on each read from the fake clock
 * and never stored, so advancing the clock moves every job. operation_of turns a job into the
 * operation JSON: inlined responses only for a computed success, and an error for every other
 * finished state.
 */
#include "support/google_batch_fake.hpp"

#include <algorithm>

#include "support/google_fake.hpp"

namespace vorn_test {

namespace {

// Builds a Google-style error body whose HTTP status is the same number as its "code".
FakeReply google_batch_error(int code, std::string status, std::string message) {
  return FakeReply::json({{"error", {{"code", code}, {"message", std::move(message)}, {"status", std::move(status)}}}},
                         code);
}

// Only pending and running count as open. Any other string, including whatever end_state or
// add_job supplies, is treated as finished, so "done" is true.
bool google_batch_state_is_open(const std::string& state) {
  return state == "BATCH_STATE_PENDING" || state == "BATCH_STATE_RUNNING";
}

}  // namespace

GoogleBatchFake::GoogleBatchFake(FakeServer& server, vorn_core::FakeClock& clock, std::string model)
    : server_(server), clock_(clock) {
  // Accepts a batch only with a non-empty inputConfig.requests.requests array. Accepted jobs are
  // named in sequence: batches/job1, batches/job2, and so on.
  server_.on("POST", "/v1beta/models/" + model + ":batchGenerateContent", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    Json body = request.json();
    if (!body.contains("batch") || !body["batch"].is_object()) {
      return google_batch_error(400, "INVALID_ARGUMENT", "batch is required");
    }
    const Json& batch = body["batch"];
    const Json* requests = nullptr;
    if (batch.contains("inputConfig") && batch["inputConfig"].contains("requests") &&
        batch["inputConfig"]["requests"].contains("requests")) {
      requests = &batch["inputConfig"]["requests"]["requests"];
    }
    if (requests == nullptr || !requests->is_array() || requests->empty()) {
      return google_batch_error(400, "INVALID_ARGUMENT", "inputConfig.requests must not be empty");
    }
    // Only accepted batches reach creations_; rejected ones have already returned a 400.
    creations_.push_back(batch);
    Job job{.name = "batches/job" + std::to_string(next_++), .batch = batch, .created = clock_.monotonic_now()};
    jobs_.push_back(job);
    // Status and cancel routes exist only from here on, so a request for this name before creation
    // gets the server's 404.
    register_routes(job.name);
    return FakeReply::json(operation_of(jobs_.back()));
  });
  // pageToken is the index of the first job on the page. For example, with page_size 2 and five
  // jobs, no token returns jobs 0–1 with nextPageToken "2", then jobs 2–3 with "4", then job 4
  // with no token.
  server_.on("GET", "/v1beta/batches", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    if (auto at = request.query.find("pageToken="); at != std::string::npos) {
      // The offset 10 skips "pageToken=". When there is no '&', find returns npos, the length
      // becomes huge and substr takes the rest of the query. std::stoul throws on a token that
      // does not start with digits.
      start = std::stoul(request.query.substr(at + 10, request.query.find('&', at) - (at + 10)));
    }
    Json operations = Json::array();
    std::size_t index = start;
    for (; index < jobs_.size() && operations.size() < page_size; ++index) operations.push_back(operation_of(jobs_[index]));
    Json page{{"operations", operations}};
    if (index < jobs_.size()) page["nextPageToken"] = std::to_string(index);
    return FakeReply::json(page);
  });
}

void GoogleBatchFake::register_routes(const std::string& name) {
  // Looks the job up by name on each request instead of keeping a pointer, because push_back on
  // jobs_ can move the stored jobs.
  auto find = [this, name]() -> Job* {
    for (auto& job : jobs_) {
      if (job.name == name) return &job;
    }
    return nullptr;
  };
  server_.on("GET", "/v1beta/" + name, [this, find](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Job* job = find();
    return job != nullptr ? FakeReply::json(operation_of(*job))
                          : google_batch_error(404, "NOT_FOUND", "Requested entity was not found.");
  });
  // Every call is recorded in cancelled_, even for finished jobs and repeats. The cancel time is
  // stamped only while the job is open, so a finished job keeps its state and a second cancel does
  // not restamp.
  server_.on("POST", "/v1beta/" + name + ":cancel", [this, find](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Job* job = find();
    if (job == nullptr) return google_batch_error(404, "NOT_FOUND", "Requested entity was not found.");
    cancelled_.push_back(job->name);
    if (google_batch_state_is_open(state_of(*job))) job->cancelled = clock_.monotonic_now();
    return FakeReply::json(Json::object());
  });
}

// A fixed state wins over cancellation, and cancellation wins over age. Both limits count from
// creation: with pending 5s and processing 60s, age 4s gives pending, 30s gives running and 60s
// gives end_state.
std::string GoogleBatchFake::state_of(const Job& job) const {
  if (job.fixed_state) return *job.fixed_state;
  if (job.cancelled) return "BATCH_STATE_CANCELLED";
  const auto age = clock_.monotonic_now() - job.created;
  if (age < pending) return "BATCH_STATE_PENDING";
  if (age < processing) return "BATCH_STATE_RUNNING";
  return end_state;
}

Json GoogleBatchFake::operation_of(const Job& job) const {
  const std::string state = state_of(job);
  Json metadata{{"@type", "type.googleapis.com/google.ai.generativelanguage.v1beta.GenerateContentBatch"},
                {"model", job.batch.value("model", "")},
                {"name", job.name},
                {"state", state}};
  if (job.batch.contains("displayName")) metadata["displayName"] = job.batch["displayName"];
  Json operation{{"name", job.name}, {"metadata", metadata}, {"done", !google_batch_state_is_open(state)}};
  // Responses are built only for a computed success. A job added with a fixed
  // "BATCH_STATE_SUCCEEDED" reports done with neither a response nor an error.
  if (state == "BATCH_STATE_SUCCEEDED" && !job.fixed_state) {
    Json responses = Json::array();
    // Produces one response per inlined request, in submitted order. The request's metadata
    // overwrites any metadata that answer returned.
    for (const auto& inlined : job.batch["inputConfig"]["requests"]["requests"]) {
      Json response;
      if (answer) {
        response = answer(inlined);
      } else {
        const std::string key = inlined.contains("metadata") ? inlined["metadata"].value("key", "") : "";
        response = Json{{"response", google_text_reply("answer to " + key)}};
      }
      if (inlined.contains("metadata")) response["metadata"] = inlined["metadata"];
      responses.push_back(std::move(response));
    }
    Json output{{"@type", "type.googleapis.com/google.ai.generativelanguage.v1beta.GenerateContentBatchOutput"},
                {"inlinedResponses", {{"inlinedResponses", responses}}}};
    operation["metadata"]["output"] = output;
    operation["response"] = output;
  } else if (!google_batch_state_is_open(state) && state != "BATCH_STATE_SUCCEEDED") {
    // Every other finished state, such as a cancellation or a custom end_state, gets error code 9
    // with the state named in the message.
    operation["error"] = {{"code", 9}, {"message", "The batch job ended in " + state + "."}};
  }
  return operation;
}

std::vector<Json> GoogleBatchFake::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

std::vector<std::string> GoogleBatchFake::job_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& job : jobs_) names.push_back(job.name);
  return names;
}

std::vector<std::string> GoogleBatchFake::cancelled_jobs() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// The job gets an empty batch, so its model is "" and it has no displayName. It is not added to
// creations_, and its name is used as given in the route path.
void GoogleBatchFake::add_job(std::string name, std::string state) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{.name = name, .batch = Json::object(), .created = clock_.monotonic_now(), .fixed_state = std::move(state)});
  register_routes(name);
}

// Counts the states as they are now, so the result changes as the clock advances.
std::size_t GoogleBatchFake::running_jobs() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [this](const Job& job) {
    return google_batch_state_is_open(state_of(job));
  }));
}

}  // namespace vorn_test
