#pragma once
// A loopback fake of the Anthropic Messages interface, and the builders of the messages it
// answers with.
//
//   vorn_test::AnthropicFake fake;                       // POST /v1/messages, count_tokens, GET /v1/models/{id}
//   fake.push(anthropic_message({text_block("Hi")}));    // answered plain, or streamed when the body asks
//   fake.push(error_reply(529, "overloaded_error", "Overloaded").with_header("retry-after", "3"));
//   ... run a client or invoker against fake.base_url() ...
//   Json body = fake.message_requests().back().json();
//
// A streamed answer is the event transcript the interface sends for the same message:
// message_start, ping, per block a start, its deltas (text, thinking and signature, input
// JSON in pieces, citations) and a stop, then message_delta and message_stop. Options cut
// the transcript short or put an "error" event after a block.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace vorn_test {

// ---- message builders (the interface's JSON) ----
Json anthropic_usage(int input_tokens, int output_tokens, std::optional<int> cache_read = std::nullopt,
                     std::optional<int> cache_write = std::nullopt, std::optional<int> thinking_tokens = std::nullopt);
Json anthropic_message(Json content, std::string stop_reason = "end_turn", Json usage = anthropic_usage(12, 34));
Json text_block(std::string text, Json citations = nullptr);
Json tool_use_block(std::string id, std::string name, Json input);
Json thinking_block(std::string thinking, std::string signature);
Json redacted_thinking_block(std::string data);
Json server_tool_use_block(std::string id, std::string name, Json input);
Json bash_result_block(std::string tool_use_id, std::string stdout_text, int return_code = 0);
Json web_search_result_block(std::string tool_use_id, std::string url, std::string title);
Json char_location_citation(std::string cited_text, int start, int end);

struct AnthropicStreamOptions {
  std::size_t text_piece = 4;        // characters of text and thinking per delta
  std::size_t json_piece = 5;        // characters of input JSON per delta
  bool message_stop = true;          // false: the transcript ends before message_delta
  std::optional<std::size_t> error_after_block;  // an "error" event after this many blocks
  std::string error_type = "overloaded_error";
};

// The SSE blocks ("event: ...\ndata: ...\n\n") of a streamed message.
std::vector<std::string> anthropic_stream_transcript(const Json& message, const AnthropicStreamOptions& options = {});
// An error answer with the interface's error body.
FakeReply anthropic_error_reply(int status, std::string type, std::string message);

class AnthropicFake {
 public:
  // Model lookups are answered for `model` ("/v1/models/<model>").
  explicit AnthropicFake(std::string model = "claude-test");

  // The next answer of POST /v1/messages: a message (plain or streamed as the request asks)
  // or a ready reply. The last one is repeated once the queue is empty.
  void push(Json message, AnthropicStreamOptions options = {});
  void push(FakeReply reply);
  // The model description GET /v1/models/{id} answers; `adaptive` of null leaves the
  // capabilities out. A status other than 200 answers not_found_error.
  void set_model(std::optional<bool> adaptive, int status = 200, Json limits = Json{{"max_input_tokens", 200000},
                                                                                 {"max_tokens", 64000}});
  void set_token_count(int input_tokens);

  std::string base_url() const { return server.url(""); }
  std::vector<RecordedRequest> message_requests() const { return requests_to("/v1/messages"); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t model_lookups() const;

  FakeServer server;

 private:
  struct Scripted {
    std::variant<std::pair<Json, AnthropicStreamOptions>, FakeReply> answer;
  };
  FakeReply answer_message(const RecordedRequest& request);
  FakeReply answer_model(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::deque<Scripted> queue_;
  std::optional<Scripted> last_;
  std::optional<bool> adaptive_ = false;
  int model_status_ = 200;
  Json limits_;
  int token_count_ = 17;
};

}  // namespace vorn_test
