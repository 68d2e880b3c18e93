#pragma once
// A loopback Chat Completions endpoint: POST <prefix>/chat/completions answered from a
// queue of scripted replies (the last one repeats), plainly or as an event stream
// depending on the request's "stream" flag, and helpers that build completions, chunks
// and transcripts as compatible endpoints send them.
//
//   vorn_test::ChatCompletionsFake fake;                       // serves /v1/chat/completions
//   fake.reply(chat_completion(assistant_message("Hi!")));     // a plain completion
//   fake.stream({chat_chunk({{"content", "Hi"}}), usage_chunk(usage(10, 2))});   // "[DONE]" appended
//   fake.stream(chunks, {.done = false, .piece_size = 7});    // a stream cut before "[DONE]", in 7-byte pieces
//   fake.fail(429, {{"error", {{"message", "slow down"}}}});
//   ChatCompletionsFake deepseek("/v1", {.tls = make_test_certificate("api.deepseek.com")});
//   ... invoker on fake.base_url() ...
//   Json sent = fake.last_body();
//
// A request whose "stream" flag does not match the next scripted reply is answered with a
// 400 naming the mismatch, so a test that expected the other mode fails loudly.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace vorn_test {

// {"role": "assistant", "content": text} plus whatever `extra` holds.
Json assistant_message(const Json& content, Json extra = Json::object());
// A tool call of a completion's message: {"id", "type": "function", "function": {"name", "arguments"}}.
Json chat_tool_call(const std::string& id, const std::string& name, const std::string& arguments);
// {"prompt_tokens", "completion_tokens", "total_tokens"} plus `extra`.
Json usage(int prompt_tokens, int completion_tokens, Json extra = Json::object());
// A completion with one choice per message (indexes in order), finish reason "stop" unless
// the message has tool calls ("tool_calls"), and `usage` when not null.
Json chat_completion(const std::vector<Json>& messages, const Json& usage_value = nullptr, Json extra = Json::object());
Json chat_completion(const Json& message, const Json& usage_value = nullptr, Json extra = Json::object());
// A chunk with one choice: {"index": choice, "delta": delta, "finish_reason": finish}.
Json chat_chunk(const Json& delta, const Json& finish_reason = nullptr, int choice = 0, Json extra = Json::object());
// A streamed tool-call piece of a delta's "tool_calls": the id and name only when given.
Json tool_call_piece(int index, const std::optional<std::string>& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& arguments);
// The usage chunk that ends a stream requested with include_usage: empty "choices".
Json usage_chunk(const Json& usage_value);

struct StreamShape {
  bool done = true;                 // end with "data: [DONE]"
  std::size_t piece_size = 0;       // cut the transcript into pieces of this many bytes (0: one piece per event)
};
// The event-stream text of these chunks.
std::string chat_transcript(const std::vector<Json>& chunks, bool done = true);

class ChatCompletionsFake {
 public:
  // `options.tls` serves HTTPS, for endpoints whose base URL is fixed (reached through a
  // transport whose resolver sends the provider's host here).
  explicit ChatCompletionsFake(std::string prefix = "/v1", FakeServerOptions options = {});

  std::string base_url() const { return server.url(prefix_); }
  void reply(const Json& completion);
  void stream(const std::vector<Json>& chunks, StreamShape shape = {});
  void fail(int status, const Json& body);
  // Any reply, for malformed ones; `streamed` says which request mode it answers.
  void script(FakeReply reply, bool streamed);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const { return server.last_request(); }
  Json last_body() const { return server.last_request().json(); }

  FakeServer server;

 private:
  struct Scripted {
    FakeReply reply;
    std::optional<bool> streamed;  // none: answers either mode
  };
  FakeReply answer(const RecordedRequest& request);

  std::string prefix_;
  mutable std::mutex mutex_;
  std::vector<Scripted> queue_;
  bool front_served_ = false;
};

}  // namespace vorn_test
