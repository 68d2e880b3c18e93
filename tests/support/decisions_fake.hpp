#pragma once
// A loopback fake of the decision interfaces the decision invokers speak (OpenAI's
// `/decisions`, ZivuRovo's System One, Perplexity's `/v1/decisions`): one POST route that
// checks the Bearer key, replies from a script and records every body it received.
//
//   vorn_test::DecisionsFake fake("/v1/decisions", "sk-test");
//   fake.script({vorn_test::FakeReply::json(reply)});           // the last reply repeats
//   ... invoker with base URL fake.url("/v1") ...
//   EXPECT_EQ(fake.bodies().at(0)["model"], "dm-1");
//
// A request with another key (or none) gets 401 with an OpenAI-style error body and is
// still recorded. `error_reply` builds such bodies for any status.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class DecisionsFake {
 public:
  DecisionsFake(std::string path, std::string api_key);

  // Replies for the next requests, in order; the last one repeats.
  void script(std::vector<FakeReply> replies);
  std::string url(std::string_view path = "") const { return server_.url(path); }
  // Every request body received, parsed, in arrival order.
  std::vector<Json> bodies() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeServer& server() { return server_; }

  // {"error": {"message": message, "type": type, "code": null}} with `status`.
  static FakeReply error_reply(int status, std::string message, std::string type = "invalid_request_error");

 private:
  FakeServer server_;
  std::string api_key_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
};

}  // namespace vorn_test
