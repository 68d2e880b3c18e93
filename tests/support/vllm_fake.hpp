#pragma once
// A loopback vLLM server for tests: POST <prefix>/embeddings with chat-style multimodal
// input, answered as vLLM answers ({"object": "list", "data": [{"index": 0, "embedding": [...]}], ...}).
//
//   vorn_test::vllm::VLLMFake fake("/v1");
//   ... invoker with base_url = fake.base_url() ...
//   fake.requests().front().json()["messages"];
//
// The default vector describes what arrived: {number of parts, code points of the first
// text part (0 without one), 1 for each image part, 1 for each audio part}. A request that
// is no chat-style embeddings request gets vLLM's 400 error body. `delay_for_text` holds a
// reply back, so tests can make replies arrive out of order; `on_request` replaces the
// answer altogether.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace vorn_test::vllm {

class VLLMFake {
 public:
  using Handler = std::function<FakeReply(const Json& request)>;

  explicit VLLMFake(std::string prefix = "/v1");

  // "http://127.0.0.1:<port><prefix>".
  std::string base_url() const;
  FakeServer& server() { return server_; }

  // A reply for a request whose first text part is `text` is sent after `delay`.
  void delay_for_text(std::string text, std::chrono::milliseconds delay);
  void on_request(Handler handler);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // vLLM's reply for one vector.
  static Json reply_of(const Json& embedding);

 private:
  struct State {
    std::map<std::string, std::chrono::milliseconds> delays;
    Handler handler;
  };
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  FakeServer server_;
};

}  // namespace vorn_test::vllm
