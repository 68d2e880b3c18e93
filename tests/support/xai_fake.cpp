/*
 * Answers chat completions from a queue of scripted completions or ready replies, streaming a
 * completion as an SSE chunk transcript when the request sets stream to true. Image generation and
 * model description routes answer from settable fields. The free builders produce the JSON these
 * answers use. All scripted state is guarded by mutex_, which answer_chat releases before building
 * its reply.
 */
#include "support/xai_fake.hpp"

#include <algorithm>

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

// One SSE event: "data: ", the compact JSON, then a blank line.
std::string xai_sse_block(const Json& data) { return "data: " + data.dump() + "\n\n"; }

// `text` cut into pieces of `size` bytes, never inside a UTF-8 sequence.
std::vector<std::string> xai_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // size counts bytes and 0 is treated as 1 so the loop always advances; the inner loop pushes a
    // cut past continuation bytes, so "héllo" with size 2 gives "hé" (3 bytes), "ll", "o".
    std::size_t end = std::min(text.size(), start + std::max<std::size_t>(size, 1));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// finish_reason is null on every chunk but the last.
Json xai_chunk(Json delta, Json finish_reason = nullptr) {
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"model", "grok-test"},
              {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

}  // namespace

Json xai_usage(int prompt_tokens, int completion_tokens, std::optional<int> reasoning_tokens,
               std::optional<int> cached_tokens) {
  // The total includes reasoning: xai_usage(10, 5, 7, 3) totals 22; each details object appears
  // only when its value is given.
  Json usage{{"prompt_tokens", prompt_tokens},
             {"completion_tokens", completion_tokens},
             {"total_tokens", prompt_tokens + completion_tokens + reasoning_tokens.value_or(0)}};
  if (cached_tokens) usage["prompt_tokens_details"] = Json{{"text_tokens", prompt_tokens}, {"cached_tokens", *cached_tokens}};
  if (reasoning_tokens) usage["completion_tokens_details"] = Json{{"reasoning_tokens", *reasoning_tokens}};
  return usage;
}

Json xai_message(Json content, Json reasoning_content, Json tool_calls) {
  Json message{{"role", "assistant"}, {"content", std::move(content)}};
  // Null means absent: the key is left out, not sent as null.
  if (!reasoning_content.is_null()) message["reasoning_content"] = std::move(reasoning_content);
  if (!tool_calls.is_null()) message["tool_calls"] = std::move(tool_calls);
  return message;
}

Json xai_tool_call(std::string id, std::string name, std::string arguments) {
  return Json{{"id", std::move(id)},
              {"type", "function"},
              {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

Json xai_completion(Json message, std::string finish_reason, Json usage, Json citations, Json tool_outputs) {
  Json completion{{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"created", 1760000000},
                  {"model", "grok-test"},
                  {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_reason}}})},
                  {"usage", std::move(usage)},
                  {"system_fingerprint", "fp_1"}};
  if (!citations.is_null()) completion["citations"] = std::move(citations);
  if (!tool_outputs.is_null()) completion["tool_outputs"] = std::move(tool_outputs);
  return completion;
}

Json xai_code_execution_output(std::string id, std::string code, std::string stdout_text, std::string stderr_text) {
  Json arguments{{"code", std::move(code)}};
  Json content{{"stdout", std::move(stdout_text)}, {"stderr", std::move(stderr_text)}};
  // Content and arguments are JSON text inside strings, dumped from objects.
  return Json{{"message",
               {{"role", "assistant"},
                {"content", content.dump()},
                {"tool_calls", Json::array({{{"id", std::move(id)},
                                             {"type", 4},
                                             {"function", {{"name", "code_execution"}, {"arguments", arguments.dump()}}}}})}}}};
}

FakeReply xai_error_reply(int status, std::string message) {
  return FakeReply::json({{"code", "Client specified an invalid argument"}, {"error", std::move(message)}}, status);
}

std::vector<std::string> xai_stream_transcript(const Json& completion, const XAIStreamOptions& options) {
  std::vector<std::string> blocks;
  // empty overrides the other options.
  if (options.empty) {
    blocks.push_back("data: [DONE]\n\n");
    return blocks;
  }
  const Json& choice = completion["choices"][0];
  const Json& message = choice["message"];
  // Reasoning comes first and its chunks carry the assistant role; text follows, then each tool
  // call whole with its position as index.
  if (message.contains("reasoning_content") && message["reasoning_content"].is_string()) {
    for (auto& piece : xai_pieces(message["reasoning_content"].get<std::string>(), options.text_piece)) {
      blocks.push_back(xai_sse_block(xai_chunk({{"role", "assistant"}, {"reasoning_content", piece}})));
    }
  }
  if (message["content"].is_string()) {
    for (auto& piece : xai_pieces(message["content"].get<std::string>(), options.text_piece)) {
      blocks.push_back(xai_sse_block(xai_chunk({{"content", piece}})));
    }
  }
  if (message.contains("tool_calls")) {
    int index = 0;
    for (Json call : message["tool_calls"]) {
      call["index"] = index++;
      blocks.push_back(xai_sse_block(xai_chunk({{"tool_calls", Json::array({call})}})));
    }
  }
  // With done false the transcript stops after the content chunks, with no finish reason, usage or
  // end marker.
  if (!options.done) return blocks;
  // The closing chunk has an empty delta and carries the completion's top-level usage, citations
  // and tool outputs.
  Json last = xai_chunk(Json::object(), choice["finish_reason"]);
  last["usage"] = completion["usage"];
  if (completion.contains("citations")) last["citations"] = completion["citations"];
  if (completion.contains("tool_outputs")) last["tool_outputs"] = completion["tool_outputs"];
  blocks.push_back(xai_sse_block(last));
  blocks.push_back("data: [DONE]\n\n");
  return blocks;
}

XAIFake::XAIFake(std::string model, std::string image_model) : image_bytes_("\x89PNG\r\n\x1a\nfake-image", 18) {
  server.on("POST", "/v1/chat/completions", [this](const RecordedRequest& request) { return answer_chat(request); });
  server.on("POST", "/v1/images/generations", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Json image{{"b64_json", pystyle::b64encode(image_bytes_)}};
    if (!revised_prompt_.empty()) image["revised_prompt"] = revised_prompt_;
    return FakeReply::json({{"data", Json::array({image})}});
  });
  // Returns a handler for one model id; max_prompt_length is read at request time, so
  // set_prompt_length affects later lookups.
  auto describe = [this](std::string id) {
    return [this, id](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return FakeReply::json({{"id", id}, {"max_prompt_length", max_prompt_length_}, {"version", "1.0"}});
    };
  };
  server.on("GET", "/v1/language-models/" + model, describe(model));
  server.on("GET", "/v1/image-generation-models/" + image_model, describe(image_model));
}

void XAIFake::push(Json completion, XAIStreamOptions options) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Scripted{std::make_pair(std::move(completion), std::move(options))});
}

void XAIFake::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Scripted{std::move(reply)});
}

void XAIFake::set_image(std::string bytes, std::string revised_prompt) {
  std::lock_guard lock(mutex_);
  image_bytes_ = std::move(bytes);
  revised_prompt_ = std::move(revised_prompt);
}

void XAIFake::set_prompt_length(int max_prompt_length) {
  std::lock_guard lock(mutex_);
  max_prompt_length_ = max_prompt_length;
}

// Exact path match only.
std::vector<RecordedRequest> XAIFake::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

FakeReply XAIFake::answer_chat(const RecordedRequest& request) {
  Scripted scripted;
  {
    std::lock_guard lock(mutex_);
    // A popped entry becomes last_, so once the queue runs dry the last answer repeats; before any
    // push the route answers 500.
    if (!queue_.empty()) {
      scripted = std::move(queue_.front());
      queue_.pop_front();
      last_ = scripted;
    } else if (last_) {
      scripted = *last_;
    } else {
      return xai_error_reply(500, "nothing scripted");
    }
  }
  // A ready FakeReply is returned as pushed, whether or not the request asked for streaming.
  if (auto* reply = std::get_if<FakeReply>(&scripted.answer)) return std::move(*reply);
  auto& [completion, options] = std::get<0>(scripted.answer);
  const Json body = request.json();
  // Only "stream": true picks the transcript; any other value or none gives the plain completion.
  if (body.contains("stream") && body["stream"] == true) return FakeReply::sse(xai_stream_transcript(completion, options));
  return FakeReply::json(completion);
}

}  // namespace vorn_test
