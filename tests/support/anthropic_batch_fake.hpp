#pragma once
// The Message Batches interface on a loopback fake server (an AnthropicFake's, say): batches
// move from "in_progress" to "ended" on a fake clock, their results are made from the
// submitted requests, and listings are paged.
//
//   vorn_core::FakeClock clock;
//   vorn_test::AnthropicFake fake;
//   vorn_test::AnthropicBatchFake batches(fake.server, clock);
//   batches.processing = 60s;                       // "in_progress" for a minute, then "ended"
//   batches.answer = [](const Json& request) { return succeeded_result(...); };
//   clock.advance(61s);

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "vorn_core/clock.hpp"

namespace vorn_test {

// The "result" of an entry: a succeeded message, or an errored request.
Json anthropic_succeeded_result(Json message);
Json anthropic_errored_result(std::string type, std::string message);

class AnthropicBatchFake {
 public:
  AnthropicBatchFake(FakeServer& server, vorn_core::FakeClock& clock);

  std::chrono::seconds processing{10};
  std::chrono::seconds canceling{2};
  std::size_t page_size = 2;
  // The result of one submitted request entry ({"custom_id", "params"}); by default a
  // succeeded message "answer to <custom id>".
  std::function<Json(const Json& request)> answer;
  // When set, the results stream is exactly this text.
  std::optional<std::string> raw_results;

  std::vector<std::string> batch_ids() const;
  // Adds a batch in a fixed processing status (for listings and status checks).
  void add_listed_batch(std::string id, std::string processing_status);
  // Batches not cancelled and still in progress now.
  std::size_t running_batches() const;

 private:
  struct Batch {
    std::string id;
    Json requests;
    std::chrono::steady_clock::time_point created;
    std::optional<std::chrono::steady_clock::time_point> cancelled;
    std::optional<std::string> fixed_status;
  };
  std::string status_of(const Batch& batch) const;
  Json batch_object(const Batch& batch) const;
  void register_routes(const std::string& id);
  FakeReply results_of(const Batch& batch) const;

  FakeServer& server_;
  vorn_core::FakeClock& clock_;
  mutable std::recursive_mutex mutex_;
  std::vector<Batch> batches_;
  int next_ = 1;
};

}  // namespace vorn_test
