#pragma once
// Gen AI's Batch interface on a loopback fake server (a GoogleFake's, say): jobs of inlined
// requests move from BATCH_STATE_PENDING through BATCH_STATE_RUNNING to their end state on a
// fake clock, their responses are made from the submitted requests (in order, each with its
// request's metadata), and listings are paged.
//
//   vorn_core::FakeClock clock;
//   vorn_test::GoogleFake google("gemini-test");
//   vorn_test::GoogleBatchFake batches(google.server, clock, "gemini-test");
//   batches.processing = 3600s;                    // pending for `pending`, running until then
//   batches.answer = [](const Json& inlined) { return Json{{"response", google_text_reply("hi")}}; };
//   clock.advance(3601s);
//   batches.creations();                           // the "batch" bodies received

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "vorn_core/clock.hpp"

namespace vorn_test {

class GoogleBatchFake {
 public:
  GoogleBatchFake(FakeServer& server, vorn_core::FakeClock& clock, std::string model = "gemini-test");

  std::chrono::seconds pending{5};
  std::chrono::seconds processing{60};
  // The state a job ends in once processed ("BATCH_STATE_SUCCEEDED" by default); any other
  // end state comes with the operation's error.
  std::string end_state = "BATCH_STATE_SUCCEEDED";
  std::size_t page_size = 2;
  // One inlined response for one inlined request ({"request", "metadata"}): {"response"} or
  // {"error"}; by default a text reply "answer to <metadata key>". The request's metadata is
  // added to what this gives.
  std::function<Json(const Json& inlined_request)> answer;

  // The "batch" bodies of the creation calls, in order.
  std::vector<Json> creations() const;
  std::vector<std::string> job_names() const;
  std::vector<std::string> cancelled_jobs() const;
  // Adds a job in a fixed state (for listings and status checks).
  void add_job(std::string name, std::string state);
  // Jobs not cancelled that are pending or running now.
  std::size_t running_jobs() const;

 private:
  struct Job {
    std::string name;
    Json batch;
    std::chrono::steady_clock::time_point created;
    std::optional<std::chrono::steady_clock::time_point> cancelled;
    std::optional<std::string> fixed_state;
  };
  std::string state_of(const Job& job) const;
  Json operation_of(const Job& job) const;
  void register_routes(const std::string& name);

  FakeServer& server_;
  vorn_core::FakeClock& clock_;
  mutable std::recursive_mutex mutex_;
  std::vector<Job> jobs_;
  std::vector<Json> creations_;
  std::vector<std::string> cancelled_;
  int next_ = 1;
};

}  // namespace vorn_test
