/*
 * Serves scripted replies on one POST route after checking the Bearer key. The route handler and
 * script share a deque guarded by a mutex.
 */
#include "support/decisions_fake.hpp"

#include <utility>

namespace vorn_test {

DecisionsFake::DecisionsFake(std::string path, std::string api_key) : api_key_(std::move(api_key)) {
  // A default empty answers list, so requests made before any script still get a reply.
  replies_.push_back(FakeReply::json({{"answers", Json::array()}}));
  server_.on("POST", std::move(path), [this](const RecordedRequest& request) {
    // An absent header also compares unequal and gets 401. The key check reads no shared state, so
    // it needs no lock.
    if (request.header("authorization") != "Bearer " + api_key_) {
      return error_reply(401, "Incorrect API key provided.", "authentication_error");
    }
    std::lock_guard lock(mutex_);
    FakeReply reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return reply;
  });
}

// Replaces the whole queue, the default reply included.
void DecisionsFake::script(std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

std::vector<Json> DecisionsFake::bodies() const {
  std::vector<Json> out;
  for (const auto& request : server_.requests()) out.push_back(request.json());
  return out;
}

FakeReply DecisionsFake::error_reply(int status, std::string message, std::string type) {
  return FakeReply::json({{"error", {{"message", std::move(message)}, {"type", std::move(type)}, {"code", nullptr}}}},
                         status);
}

}  // namespace vorn_test
