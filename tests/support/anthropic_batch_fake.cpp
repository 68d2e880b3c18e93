/*
 * Serves a fake of the Message Batches endpoints on a FakeServer. Creating a batch stores it and
 * registers per-id routes for fetch, cancel and results. A batch's status is computed on every
 * request from the fake clock, so advancing the clock moves it from in_progress to ended with no
 * further calls. Every route handler and public method takes mutex_ before touching batches_.
 */
#include "support/anthropic_batch_fake.hpp"

#include <algorithm>

#include "support/anthropic_fake.hpp"

namespace vorn_test {

Json anthropic_succeeded_result(Json message) { return Json{{"type", "succeeded"}, {"message", std::move(message)}}; }

Json anthropic_errored_result(std::string type, std::string message) {
  // The errored result nests an error envelope inside the result, with the error type and message
  // innermost.
  return Json{{"type", "errored"},
              {"error", {{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}}}};
}

namespace {
FakeReply anthropic_batch_not_found() { return anthropic_error_reply(404, "not_found_error", "No such batch"); }
}  // namespace

AnthropicBatchFake::AnthropicBatchFake(FakeServer& server, vorn_core::FakeClock& clock) : server_(server), clock_(clock) {
  server_.on("POST", "/v1/messages/batches", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    Json body = request.json();
    // An absent, non-array or empty requests field gets a 400 error, and no batch is created.
    if (!body.contains("requests") || !body["requests"].is_array() || body["requests"].empty()) {
      return anthropic_error_reply(400, "invalid_request_error", "requests: at least one request is required");
    }
    // Ids count up from msgbatch_1, and created is the clock time from which processing is
    // measured.
    Batch batch{.id = "msgbatch_" + std::to_string(next_++), .requests = body["requests"], .created = clock_.monotonic_now()};
    batches_.push_back(batch);
    // Per-id routes exist only once a batch has been created.
    register_routes(batch.id);
    return FakeReply::json(batch_object(batches_.back()));
  });
  server_.on("GET", "/v1/messages/batches", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::string after;
    if (auto at = request.query.find("after_id="); at != std::string::npos) {
      // after_id is cut from the raw query up to the next & or the end of the query; 9 is the
      // length of "after_id=".
      after = request.query.substr(at + 9, request.query.find('&', at) - (at + 9));
    }
    std::size_t start = 0;
    std::vector<const Batch*> newest_first;
    // Listings run newest first, the reverse of creation order.
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) newest_first.push_back(&*it);
    if (!after.empty()) {
      while (start < newest_first.size() && newest_first[start]->id != after) ++start;
      ++start;
    }
    Json data = Json::array();
    std::size_t index = start;
    // Takes at most page_size batches. For example, with 3 batches and page_size 2, the first page
    // holds the two newest and index stops at 2, so has_more is true.
    for (; index < newest_first.size() && data.size() < page_size; ++index) data.push_back(batch_object(*newest_first[index]));
    return FakeReply::json({{"data", data},
                            {"has_more", index < newest_first.size()},
                            {"first_id", data.empty() ? Json() : data.front()["id"]},
                            {"last_id", data.empty() ? Json() : data.back()["id"]}});
  });
}

void AnthropicBatchFake::register_routes(const std::string& id) {
  // find looks the id up again on each request rather than keeping a pointer, because batches_ can
  // reallocate when more batches are pushed.
  auto find = [this, id]() -> Batch* {
    for (auto& batch : batches_) {
      if (batch.id == id) return &batch;
    }
    return nullptr;
  };
  server_.on("GET", "/v1/messages/batches/" + id, [this, find](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Batch* batch = find();
    return batch != nullptr ? FakeReply::json(batch_object(*batch)) : anthropic_batch_not_found();
  });
  server_.on("POST", "/v1/messages/batches/" + id + "/cancel", [this, find](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Batch* batch = find();
    if (batch == nullptr) return anthropic_batch_not_found();
    // Cancel only takes effect while the batch is in_progress; otherwise it just returns the
    // current object.
    if (status_of(*batch) == "in_progress") batch->cancelled = clock_.monotonic_now();
    return FakeReply::json(batch_object(*batch));
  });
  server_.on("GET", "/v1/messages/batches/" + id + "/results", [this, find](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Batch* batch = find();
    if (batch == nullptr) return anthropic_batch_not_found();
    // Results are refused with a 400 error until the status is ended.
    if (status_of(*batch) != "ended") {
      return anthropic_error_reply(400, "invalid_request_error", "The batch has not ended yet.");
    }
    return results_of(*batch);
  });
}

std::string AnthropicBatchFake::status_of(const Batch& batch) const {
  // A fixed status from add_listed_batch ignores the clock entirely.
  if (batch.fixed_status) return *batch.fixed_status;
  const auto now = clock_.monotonic_now();
  // A cancelled batch is canceling for `canceling` after the cancel, then ended. An uncancelled
  // batch is in_progress for `processing` after creation. With processing at 10s, a batch created
  // at t is ended from t+10s.
  if (batch.cancelled) return now - *batch.cancelled < canceling ? "canceling" : "ended";
  return now - batch.created < processing ? "in_progress" : "ended";
}

Json AnthropicBatchFake::batch_object(const Batch& batch) const {
  std::string status = status_of(batch);
  return Json{{"id", batch.id},
              {"type", "message_batch"},
              {"processing_status", status},
              {"results_url", status == "ended" ? Json(server_.url("/v1/messages/batches/" + batch.id + "/results")) : Json()}};
}

FakeReply AnthropicBatchFake::results_of(const Batch& batch) const {
  // raw_results, when set, replaces the whole results stream for every batch.
  if (raw_results) return FakeReply::text(*raw_results, 200, "application/binary");
  std::string text;
  for (const auto& request : batch.requests) {
    Json result;
    // Every entry of a cancelled batch reports canceled, even when answer is set.
    if (batch.cancelled) {
      result = Json{{"type", "canceled"}};
    } else if (answer) {
      result = answer(request);
    } else {
      result = anthropic_succeeded_result(
          anthropic_message({text_block("answer to " + request["custom_id"].get<std::string>())}));
    }
    // Each line is one JSON object holding the request's custom_id and its result, in request
    // order.
    text += Json{{"custom_id", request["custom_id"]}, {"result", result}}.dump() + "\n";
  }
  return FakeReply::text(text, 200, "application/binary");
}

std::vector<std::string> AnthropicBatchFake::batch_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& batch : batches_) ids.push_back(batch.id);
  return ids;
}

void AnthropicBatchFake::add_listed_batch(std::string id, std::string processing_status) {
  std::lock_guard lock(mutex_);
  // Listed batches have no requests, so their results stream is empty.
  batches_.push_back(Batch{.id = id, .requests = Json::array(), .created = clock_.monotonic_now(),
                           .fixed_status = std::move(processing_status)});
  register_routes(id);
}

std::size_t AnthropicBatchFake::running_batches() const {
  std::lock_guard lock(mutex_);
  // Counts by current status, so the count changes as the clock advances. Batches fixed at
  // in_progress count too.
  return static_cast<std::size_t>(
      std::count_if(batches_.begin(), batches_.end(), [this](const Batch& batch) { return status_of(batch) == "in_progress"; }));
}

}  // namespace vorn_test
