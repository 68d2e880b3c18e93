/*
 * Serves the batch fake's routes on FakeServer: the constructor registers upload, batch creation
 * and listing, while add_file and register_job_routes add per-id routes as files and jobs appear.
 * A job stores no state of its own; state_of computes it from the fake clock each time
 * batch_object renders the job. The first time a job reads "completed", finish builds its output
 * and error files from its input lines. Handlers and accessors all take one recursive mutex, which
 * lets finish call add_file, and create_batch call register_job_routes, while the lock is already
 * held.
 */
#include "support/openai_batch_fake.hpp"

#include <algorithm>

namespace vorn_test {

Json openai_text_response(std::string text) {
  Json content = Json::array({Json{{"type", "output_text"}, {"text", std::move(text)}, {"annotations", Json::array()}}});
  Json message = {{"type", "message"}, {"id", "msg_1"}, {"status", "completed"}, {"role", "assistant"},
                  {"content", std::move(content)}};
  return Json{{"id", "resp_1"},
              {"object", "response"},
              {"status", "completed"},
              {"error", nullptr},
              {"output", Json::array({std::move(message)})},
              {"usage",
               {{"input_tokens", 5},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 7},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 12}}}};
}

Json openai_output_line(const Json& custom_id, Json body) {
  return Json{{"id", "batch_req_1"},
              {"custom_id", custom_id},
              {"response", {{"status_code", 200}, {"request_id", "req_1"}, {"body", std::move(body)}}},
              {"error", nullptr}};
}

Json openai_error_file_line(const Json& custom_id, int status, std::string code, std::string message) {
  Json error = {{"message", std::move(message)}, {"type", "invalid_request_error"}, {"code", std::move(code)}};
  return Json{{"id", "batch_req_2"},
              {"custom_id", custom_id},
              {"response", {{"status_code", status}, {"request_id", "req_2"}, {"body", {{"error", std::move(error)}}}}},
              {"error", nullptr}};
}

namespace {

std::vector<std::string> openai_fake_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n' and drops empty pieces, so "a\n\nb\n" gives {"a", "b"}; the `<=` lets the last
  // piece run to the end when no newline closes it.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

FakeReply openai_fake_error(int status, std::string message) {
  return FakeReply::json({{"error", {{"message", std::move(message)}, {"type", "invalid_request_error"}}}}, status);
}

}  // namespace

// The handlers capture this, so they read the public schedule, answer, page_size and failure
// settings as they stand when each request arrives.
OpenAIBatchFake::OpenAIBatchFake(vorn_core::FakeClock& clock) : clock_(clock) {
  server.on("POST", "/v1/files", [this](const RecordedRequest& request) { return upload(request); });
  server.on("POST", "/v1/batches", [this](const RecordedRequest& request) { return create_batch(request); });
  server.on("GET", "/v1/batches", [this](const RecordedRequest& request) { return list_batches(request); });
}

std::string OpenAIBatchFake::add_file(std::string content) {
  std::lock_guard lock(mutex_);
  // One counter numbers both uploads and generated result files, so after one upload a finished
  // job's output file is "file-2".
  std::string id = "file-" + std::to_string(next_file_++);
  files_[id] = std::move(content);
  server.on("GET", "/v1/files/" + id + "/content", [this, id](const RecordedRequest&) {
    std::lock_guard inner(mutex_);
    // A deletion only marks the id; the content stays in files_ and files() still reports it, but
    // content reads answer 404.
    if (deleted_.count(id) != 0) return openai_fake_error(404, "No such file");
    return FakeReply::text(files_.at(id), 200, "application/octet-stream");
  });
  // A DELETE always answers success, and repeating it leaves the set unchanged.
  server.on("DELETE", "/v1/files/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard inner(mutex_);
    deleted_.insert(id);
    return FakeReply::json({{"id", id}, {"object", "file"}, {"deleted", true}});
  });
  return id;
}

FakeReply OpenAIBatchFake::upload(const RecordedRequest& request) {
  std::optional<FakePart> file;
  std::string purpose;
  for (auto& part : request.parts()) {
    if (part.name == "file") file = part;
    if (part.name == "purpose") purpose = part.data;
  }
  // Both parts must be present and the purpose must be exactly "batch"; a later "file" part
  // replaces an earlier one.
  if (!file || purpose != "batch") return openai_fake_error(400, "A batch upload needs a file and purpose 'batch'.");
  // upload holds no lock itself; add_file takes it.
  std::string id = add_file(file->data);
  return FakeReply::json({{"id", id}, {"object", "file"}, {"bytes", file->data.size()}, {"purpose", purpose}});
}

FakeReply OpenAIBatchFake::create_batch(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // The configured failure is returned before the body is read, so no job is made and the batch
  // counter does not move.
  if (batch_create_failure) return *batch_create_failure;
  Json body = request.json();
  std::string input = body.value("input_file_id", "");
  // The input must be an uploaded file that has not been deleted.
  if (files_.count(input) == 0 || deleted_.count(input) != 0) return openai_fake_error(400, "Unknown input file.");
  if (body.value("endpoint", "") != "/v1/responses" || body.value("completion_window", "") != "24h") {
    return openai_fake_error(400, "Unsupported endpoint or completion window.");
  }
  // Batch ids count from 1 ("batch_1"), and the job's timeline starts at the fake clock's current
  // monotonic time.
  Job job{.id = "batch_" + std::to_string(next_batch_++), .input_file_id = input, .created = clock_.monotonic_now()};
  std::string id = job.id;
  jobs_.push_back(job);
  register_job_routes(id);
  return FakeReply::json(batch_object(jobs_.back()));
}

void OpenAIBatchFake::register_job_routes(const std::string& id) {
  server.on("GET", "/v1/batches/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard inner(mutex_);
    for (auto& known : jobs_) {
      if (known.id == id) return FakeReply::json(batch_object(known));
    }
    return openai_fake_error(404, "No such batch");
  });
  server.on("POST", "/v1/batches/" + id + "/cancel", [this, id](const RecordedRequest&) {
    std::lock_guard inner(mutex_);
    for (auto& known : jobs_) {
      if (known.id != id) continue;
      std::string state = state_of(known);
      // Only a running job gets a cancel time; cancelling a finished or already cancelled job just
      // returns its current object. A job with a fixed state keeps reading that state, since
      // state_of checks it first.
      if (state == "validating" || state == "in_progress" || state == "finalizing") known.cancelled = clock_.monotonic_now();
      return FakeReply::json(batch_object(known));
    }
    return openai_fake_error(404, "No such batch");
  });
}

// The phases run back to back from creation: with the default 1s, 10s and 1s, a job reads
// "validating" at 0.5s, "in_progress" at 5s (5 - 1 = 4 < 10), "finalizing" at 11.5s (0.5 < 1) and
// final_state from 12s on.
std::string OpenAIBatchFake::state_of(const Job& job) const {
  if (job.fixed_state) return *job.fixed_state;
  const auto now = clock_.monotonic_now();
  // Once cancelled, the phases no longer matter: the job reads "cancelling" for
  // schedule.cancelling after the cancel time and "cancelled" after that.
  if (job.cancelled) return now - *job.cancelled < schedule.cancelling ? "cancelling" : "cancelled";
  auto elapsed = now - job.created;
  if (elapsed < schedule.validating) return "validating";
  elapsed -= schedule.validating;
  if (elapsed < schedule.in_progress) return "in_progress";
  elapsed -= schedule.in_progress;
  if (elapsed < schedule.finalizing) return "finalizing";
  return schedule.final_state;
}

void OpenAIBatchFake::finish(Job& job) {
  // Result files are built only once, on the first completed read; if the input yields no lines,
  // neither id gets set and each later read repeats the empty pass.
  if (job.output_file_id || job.error_file_id) return;
  std::string output;
  std::string errors;
  for (const auto& text : openai_fake_lines(files_.at(job.input_file_id))) {
    Json line = Json::parse(text);
    // Without an answer hook, a line whose custom_id is "req-7" becomes a 200 output line whose
    // text is "answer to req-7".
    Json answered = answer ? answer(line)
                           : openai_output_line(line["custom_id"], openai_text_response("answer to " +
                                                                                        line["custom_id"].get<std::string>()));
    // A line goes to the error file when its response carries a status code of 400 or more, or its
    // "error" is neither null nor empty; openai_error_file_line with 429 lands there, and
    // openai_output_line, with status 200 and a null error, does not.
    const bool refused = (answered.contains("response") && answered["response"].is_object() &&
                          answered["response"].value("status_code", 200) >= 400) ||
                         (answered.contains("error") && !answered["error"].is_null() && !answered["error"].empty());
    std::string& into = refused ? errors : output;
    into += answered.dump() + "\n";
  }
  // raw_output replaces only the built output; error lines are still written, and an empty
  // raw_output leaves no output file.
  if (raw_output) output = *raw_output;
  if (!output.empty()) job.output_file_id = add_file(output);
  if (!errors.empty()) job.error_file_id = add_file(errors);
}

Json OpenAIBatchFake::batch_object(Job& job) {
  std::string state = state_of(job);
  Json batch = {{"id", job.id},
                {"object", "batch"},
                {"endpoint", "/v1/responses"},
                {"errors", nullptr},
                {"input_file_id", job.input_file_id},
                {"completion_window", "24h"},
                {"status", state},
                {"output_file_id", nullptr},
                {"error_file_id", nullptr}};
  // Jobs from add_listed_job have no input, so a completed listed job keeps null file ids.
  if (state == "completed" && !job.input_file_id.empty()) {
    finish(job);
    if (job.output_file_id) batch["output_file_id"] = *job.output_file_id;
    if (job.error_file_id) batch["error_file_id"] = *job.error_file_id;
  }
  // Every failed job carries the same single error entry.
  if (state == "failed") {
    batch["errors"] = {{"object", "list"},
                       {"data", Json::array({{{"code", "invalid_json_line"}, {"message", "Line 1 is not valid."}}})}};
  }
  return batch;
}

FakeReply OpenAIBatchFake::list_batches(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  std::string after;
  if (auto at = request.query.find("after="); at != std::string::npos) {
    // Takes the text from "after=" up to the next '&' or the end, so "limit=2&after=batch_3" gives
    // "batch_3".
    after = request.query.substr(at + 6, request.query.find('&', at) - (at + 6));
  }
  std::vector<Job*> newest_first;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) newest_first.push_back(&*it);
  std::size_t start = 0;
  // Listing resumes just past the named job; an id that is not found pushes the start beyond the
  // end, and the page comes back empty with has_more false.
  if (!after.empty()) {
    while (start < newest_first.size() && newest_first[start]->id != after) ++start;
    ++start;
  }
  Json data = Json::array();
  std::size_t index = start;
  // Rendering a job here can run finish and create its result files. With three jobs and page_size
  // 2, the first page holds batch_3 and batch_2 with has_more true; after=batch_2 then gives
  // batch_1 with has_more false.
  for (; index < newest_first.size() && data.size() < page_size; ++index) data.push_back(batch_object(*newest_first[index]));
  Json page = {{"object", "list"},
               {"data", data},
               {"first_id", data.empty() ? Json() : data.front()["id"]},
               {"last_id", data.empty() ? Json() : data.back()["id"]},
               {"has_more", index < newest_first.size()}};
  return FakeReply::json(page);
}

void OpenAIBatchFake::add_listed_job(std::string id, std::string state) {
  std::lock_guard lock(mutex_);
  // The fixed state keeps the job from moving with the clock, and its empty input means it never
  // builds result files.
  jobs_.push_back(Job{.id = id, .created = clock_.monotonic_now(), .fixed_state = std::move(state)});
  register_job_routes(id);
}

// The accessors return copies taken under the lock, so a test can read them while handlers run.
std::map<std::string, std::string> OpenAIBatchFake::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::set<std::string> OpenAIBatchFake::deleted_files() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<std::string> OpenAIBatchFake::job_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& job : jobs_) ids.push_back(job.id);
  return ids;
}

std::size_t OpenAIBatchFake::running_jobs() const {
  std::lock_guard lock(mutex_);
  // States are computed at the moment of the call, so advancing the clock changes the count;
  // cancelling and cancelled jobs are not counted.
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [this](const Job& job) {
    std::string state = state_of(job);
    return state == "validating" || state == "in_progress" || state == "finalizing";
  }));
}

std::vector<RecordedRequest> OpenAIBatchFake::requests_to(std::string_view method, std::string_view path_prefix) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server.requests()) {
    // A prefix match, so "/v1/files" also matches "/v1/files/file-1/content".
    if (request.method == method && request.path.rfind(path_prefix, 0) == 0) found.push_back(request);
  }
  return found;
}

}  // namespace vorn_test
