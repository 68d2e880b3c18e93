#pragma once
// A loopback fake of xAI's REST interface (chat completions plain and streamed, image
// generation, model descriptions), and the builders of the replies it answers with.
//
//   vorn_test::XAIFake fake;                                      // base URL fake.base_url() ends in /v1
//   fake.push(xai_completion(xai_message("Hi", "thinking..."), "stop", xai_usage(10, 5, 7, 3)));
//   fake.push(xai_error_reply(429, "Too many requests"));
//   ... run a client or invoker against fake.base_url() ...
//   Json body = fake.chat_requests().back().json();
//
// A streamed answer is the chunk transcript the interface sends for the same completion:
// reasoning and text in pieces, each tool call whole in one chunk, then a last chunk with
// the finish reason, usage, citations and tool outputs, then "data: [DONE]". Options cut
// it short or send nothing but the end marker.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace vorn_test {

// ---- reply builders (the interface's JSON) ----
Json xai_usage(int prompt_tokens, int completion_tokens, std::optional<int> reasoning_tokens = std::nullopt,
               std::optional<int> cached_tokens = std::nullopt);
Json xai_message(Json content, Json reasoning_content = nullptr, Json tool_calls = nullptr);
Json xai_tool_call(std::string id, std::string name, std::string arguments);
Json xai_completion(Json message, std::string finish_reason = "stop", Json usage = xai_usage(12, 34),
                    Json citations = nullptr, Json tool_outputs = nullptr);
// A server-side code-execution run as a tool output (its first tool call of type 4).
Json xai_code_execution_output(std::string id, std::string code, std::string stdout_text, std::string stderr_text = "");
FakeReply xai_error_reply(int status, std::string message);

struct XAIStreamOptions {
  std::size_t text_piece = 4;  // characters of text and reasoning per chunk
  bool done = true;            // false: the transcript ends without "[DONE]" (a cut stream)
  bool empty = false;          // true: nothing but "[DONE]"
};

// The SSE blocks of a streamed completion.
std::vector<std::string> xai_stream_transcript(const Json& completion, const XAIStreamOptions& options = {});

class XAIFake {
 public:
  explicit XAIFake(std::string model = "grok-test", std::string image_model = "grok-test-image");

  // The next answer of POST /v1/chat/completions: a completion (plain or streamed as the
  // request asks) or a ready reply. The last one is repeated once the queue is empty.
  void push(Json completion, XAIStreamOptions options = {});
  void push(FakeReply reply);
  // The image the next image generations answer with (Base64 of these bytes).
  void set_image(std::string bytes, std::string revised_prompt = "");
  void set_prompt_length(int max_prompt_length);

  std::string base_url() const { return server.url("/v1"); }
  std::vector<RecordedRequest> chat_requests() const { return requests_to("/v1/chat/completions"); }
  std::vector<RecordedRequest> image_requests() const { return requests_to("/v1/images/generations"); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

  FakeServer server;

 private:
  struct Scripted {
    std::variant<std::pair<Json, XAIStreamOptions>, FakeReply> answer;
  };
  FakeReply answer_chat(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::deque<Scripted> queue_;
  std::optional<Scripted> last_;
  std::string image_bytes_;
  std::string revised_prompt_;
  int max_prompt_length_ = 131072;
};

}  // namespace vorn_test
