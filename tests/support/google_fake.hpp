#pragma once
// A loopback stand-in for Google's generative interfaces: Gen AI (`/v1beta/models/...`,
// the Files interface with resumable uploads) and Vertex AI
// (`/v1/projects/<p>/locations/<l>/publishers/google/models/...`), plus a service-account
// token endpoint that checks the RS256 assertion against the test key's public half.
//
//   vorn_test::GoogleFake google("gemini-test");
//   google.reply(vorn_test::google_text_reply("Hello"));          // every generateContent
//   google.stream({chunk1, chunk2});                              // streamGenerateContent?alt=sse
//   auto account = vorn_test::make_test_service_account(google.token_uri());
//   ... invoker with .base_url = google.base_url() ...
//   EXPECT_EQ(google.generate_bodies().back()["contents"][0]["role"], "user");
//
// Uploaded files report PROCESSING on their first status read and ACTIVE on the next
// (`fail_uploads` makes them FAILED). Deleted file names are recorded.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace vorn_test {

// A service account made now: a fresh RSA key (by the openssl command), written with its
// JSON key file into a new temporary directory, removed when the last copy goes away.
struct TestServiceAccount {
  Json info;                   // the key file's contents
  std::string path;            // the key file
  std::string public_key_pem;  // what the token endpoint checks assertions with
  std::shared_ptr<const std::string> directory;
};
TestServiceAccount make_test_service_account(const std::string& token_uri, const std::string& project = "test-project");

// Reply builders in the interface's JSON.
Json google_usage(std::int64_t prompt, std::int64_t candidates, std::int64_t thoughts = 0, std::int64_t cached = 0,
                  std::int64_t tool_use = 0);
// One candidate with the given parts, a finish reason and usage.
Json google_reply(Json parts, std::string finish_reason = "STOP", Json usage = google_usage(10, 5));
Json google_text_reply(const std::string& text);
// One SSE block ("data: <json>\r\n\r\n") per chunk.
std::vector<std::string> google_sse(const std::vector<Json>& chunks);

class GoogleFake {
 public:
  explicit GoogleFake(std::string model = "gemini-test", std::string project = "test-project",
                      std::string location = "us-central1");

  std::string base_url() const { return server.url(""); }
  std::string token_uri() const { return server.url("/token"); }

  // generateContent (Gen AI and Vertex AI) answers these in turn, the last one again and again.
  void reply(Json response);
  void replies(std::vector<Json> responses);
  // generateContent and streamGenerateContent answer with this status and body.
  void fail(int status, Json body);
  // The next `count` generateContent calls answer with this status (then the replies resume).
  void fail_next(int count, int status);
  // streamGenerateContent answers with these chunks; `cut` drops the connection after them.
  void stream(std::vector<Json> chunks, bool cut = false);
  void set_public_key(std::string pem);
  void fail_uploads(bool failing = true);
  // Each upload's final reply waits this long (the server meanwhile serves other requests).
  void set_upload_delay(std::chrono::milliseconds delay);
  // When each upload's bytes arrived, in arrival order.
  std::vector<std::chrono::steady_clock::time_point> upload_arrivals() const;
  // Every token request gets a token living this many seconds.
  void set_token_lifetime(int seconds);

  // Request bodies of generateContent and streamGenerateContent, in arrival order.
  std::vector<Json> generate_bodies() const;
  std::vector<RecordedRequest> generate_requests() const;
  std::vector<RecordedRequest> token_requests() const;
  std::vector<std::string> uploaded_files() const;
  std::vector<std::string> deleted_files() const;

  FakeServer server;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
