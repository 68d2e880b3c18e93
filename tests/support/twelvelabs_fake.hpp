#pragma once
// A loopback TwelveLabs embedding interface (v1.3) for tests: POST /embed (multipart),
// POST /embed-v2 (JSON), and video embedding tasks (POST /embed/tasks, GET
// /embed/tasks/{id}/status, GET /embed/tasks/{id}), with the "x-api-key" header checked.
//
//   vorn_test::twelvelabs::TwelveLabsFake fake("tlk-test");
//   fake.set_task_script({.polls_until_done = 3, .final_status = "ready"});
//   ... invoker with model_kwargs {"base_url": fake.base_url()} ...
//
// Vectors describe what arrived: a text {1, code points}, a file {2 for an image, 3 for
// audio, bytes}, a URL {4, characters of the URL}; multi-input {texts lines, media
// sources}. A task answers "processing" to its first `polls_until_done` status polls, then
// its final status; its result holds the script's segments.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace vorn_test::twelvelabs {

struct TaskScript {
  std::size_t polls_until_done = 2;
  std::string final_status = "ready";
  // The "segments" of the task's "video_embedding".
  Json segments = Json::array({Json{{"float", {7.0, 7.0}}, {"embedding_scope", "video"}, {"embedding_option", "visual-text"}},
                               Json{{"float", {1.0, 1.0}}, {"embedding_scope", "clip"}, {"start_offset_sec", 0}},
                               Json{{"float", {2.0, 2.0}}, {"embedding_scope", "clip"}, {"start_offset_sec", 6}}});
};

class TwelveLabsFake {
 public:
  explicit TwelveLabsFake(std::string api_key);
  ~TwelveLabsFake();

  // "http://127.0.0.1:<port>/v1.3".
  std::string base_url() const;
  FakeServer& server();

  void set_task_script(TaskScript script);
  // The next POST /embed answers this status and body (once), after `delay`.
  void fail_next_embed(int status, Json body, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path_prefix) const;
  std::size_t tasks_created() const;
  std::size_t status_polls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test::twelvelabs
