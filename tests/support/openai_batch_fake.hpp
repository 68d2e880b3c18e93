#pragma once
// A loopback fake of the OpenAI Files and Batch interfaces: uploads are kept, jobs move
// through their states on a fake clock, and a finished job's output and error files are
// made from its input lines.
//
//   vorn_core::FakeClock clock;
//   vorn_test::OpenAIBatchFake fake(clock);            // POST /v1/files, /v1/batches, ...
//   fake.schedule = {.validating = 1s, .in_progress = 60s};
//   fake.answer = [](const Json& line) { return fake_output_line(line["custom_id"], text_response("hi")); };
//   ... an OpenAI invoker on fake.base_url() ...
//   clock.advance(70s);                                 // the job is now "completed"
//
// A job's state is read from the clock at each request: "validating", then "in_progress",
// then "finalizing", then `schedule.final_state`; a cancelled job reads "cancelling" for
// `schedule.cancelling` and then "cancelled". Listing pages hold `page_size` jobs, newest
// first, with "has_more" and "last_id" as the service sends them.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "vorn_core/clock.hpp"

namespace vorn_test {

// A completed Responses answer with one output text.
Json openai_text_response(std::string text);
// One line of an output file: the request's id and its response with status code 200.
Json openai_output_line(const Json& custom_id, Json body);
// One line of an error file: a request that the service refused with this status.
Json openai_error_file_line(const Json& custom_id, int status, std::string code, std::string message);

class OpenAIBatchFake {
 public:
  struct Schedule {
    std::chrono::seconds validating{1};
    std::chrono::seconds in_progress{10};
    std::chrono::seconds finalizing{1};
    std::string final_state = "completed";
    std::chrono::seconds cancelling{2};
  };
  // What one input line becomes: a line for the output file, or (when it returns a line
  // whose "response" has a status code of 400 or more, or whose "error" is set) for the
  // error file. By default a text response naming the custom id.
  using Answer = std::function<Json(const Json& input_line)>;

  explicit OpenAIBatchFake(vorn_core::FakeClock& clock);

  std::string base_url() const { return server.url("/v1"); }

  Schedule schedule;
  Answer answer;
  std::size_t page_size = 2;
  // When set, the output file holds exactly this text (malformed lines and the like).
  std::optional<std::string> raw_output;
  // When set, POST /v1/batches answers with this failure.
  std::optional<FakeReply> batch_create_failure;

  // What the fake holds: uploaded files by id, deleted file ids, job ids in creation order.
  std::map<std::string, std::string> files() const;
  std::set<std::string> deleted_files() const;
  std::vector<std::string> job_ids() const;
  // Jobs not cancelled and not in a final state now.
  std::size_t running_jobs() const;
  // Adds a job in the given state with no input (for listings).
  void add_listed_job(std::string id, std::string state);

  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path_prefix) const;

  FakeServer server;

 private:
  struct Job {
    std::string id;
    std::string input_file_id;
    std::chrono::steady_clock::time_point created;
    std::optional<std::chrono::steady_clock::time_point> cancelled;
    std::optional<std::string> fixed_state;
    std::optional<std::string> output_file_id;
    std::optional<std::string> error_file_id;
  };
  void register_job_routes(const std::string& id);
  std::string state_of(const Job& job) const;
  Json batch_object(Job& job);
  void finish(Job& job);
  std::string add_file(std::string content);
  FakeReply upload(const RecordedRequest& request);
  FakeReply create_batch(const RecordedRequest& request);
  FakeReply list_batches(const RecordedRequest& request);

  vorn_core::FakeClock& clock_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::string> files_;
  std::set<std::string> deleted_;
  std::vector<Job> jobs_;
  int next_file_ = 1;
  int next_batch_ = 1;
};

}  // namespace vorn_test
