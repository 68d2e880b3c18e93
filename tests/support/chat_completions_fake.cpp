/*
 * Builds Chat Completions JSON and event-stream text, and runs a fake endpoint that answers POST
 * <prefix>/chat/completions from a queue of scripted replies. reply, stream, fail and script add
 * to the queue, and answer advances through it, all under one mutex. Each queued entry records
 * whether it answers a streaming request, a plain one, or either, and answer rejects a mismatch
 * with a 400.
 */
#include "support/chat_completions_fake.hpp"

#include <utility>

namespace vorn_test {

// Keys in extra are written after role and content, so an extra role or content replaces them.
Json assistant_message(const Json& content, Json extra) {
  Json message = {{"role", "assistant"}, {"content", content}};
  for (auto& [key, value] : extra.items()) message[key] = std::move(value);
  return message;
}

Json chat_tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// total_tokens counts only prompt and completion tokens, so usage(10, 2) gives 12; extra can
// override it.
Json usage(int prompt_tokens, int completion_tokens, Json extra) {
  Json value = {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}};
  for (auto& [key, item] : extra.items()) value[key] = std::move(item);
  return value;
}

// Each message becomes a choice numbered from 0, and its finish reason is tool_calls only when it
// has a non-empty tool_calls. Usage is left out when null, and extra is applied last, so it can
// replace id, model or choices.
Json chat_completion(const std::vector<Json>& messages, const Json& usage_value, Json extra) {
  Json choices = Json::array();
  int index = 0;
  for (const auto& message : messages) {
    const bool has_calls = message.contains("tool_calls") && !message["tool_calls"].empty();
    choices.push_back({{"index", index++},
                       {"message", message},
                       {"logprobs", nullptr},
                       {"finish_reason", has_calls ? "tool_calls" : "stop"}});
  }
  Json completion = {{"id", "chatcmpl-test"},
                     {"object", "chat.completion"},
                     {"created", 1760000000},
                     {"model", "test-model"},
                     {"choices", std::move(choices)}};
  if (!usage_value.is_null()) completion["usage"] = usage_value;
  for (auto& [key, value] : extra.items()) completion[key] = std::move(value);
  return completion;
}

Json chat_completion(const Json& message, const Json& usage_value, Json extra) {
  return chat_completion(std::vector<Json>{message}, usage_value, std::move(extra));
}

// Always a single choice; a null finish_reason stays JSON null.
Json chat_chunk(const Json& delta, const Json& finish_reason, int choice, Json extra) {
  Json chunk = {{"id", "chatcmpl-test"},
                {"object", "chat.completion.chunk"},
                {"created", 1760000000},
                {"model", "test-model"},
                {"choices", Json::array({{{"index", choice}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  for (auto& [key, value] : extra.items()) chunk[key] = std::move(value);
  return chunk;
}

// type is set when an id or a name is given, and function is always present, empty when neither
// name nor arguments is given: tool_call_piece(0, none, none, "{}") gives index 0 and function
// {arguments: "{}"}.
Json tool_call_piece(int index, const std::optional<std::string>& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& arguments) {
  Json piece = {{"index", index}};
  if (id) piece["id"] = *id;
  if (id || name) piece["type"] = "function";
  Json function = Json::object();
  if (name) function["name"] = *name;
  if (arguments) function["arguments"] = *arguments;
  piece["function"] = std::move(function);
  return piece;
}

Json usage_chunk(const Json& usage_value) {
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion.chunk"},
          {"created", 1760000000},
          {"model", "test-model"},
          {"choices", Json::array()},
          {"usage", usage_value}};
}

// Each chunk becomes one SSE event, a data line followed by a blank line, with the [DONE] sentinel
// last when done is set.
std::string chat_transcript(const std::vector<Json>& chunks, bool done) {
  std::string text;
  for (const auto& chunk : chunks) text += "data: " + chunk.dump() + "\n\n";
  if (done) text += "data: [DONE]\n\n";
  return text;
}

ChatCompletionsFake::ChatCompletionsFake(std::string prefix, FakeServerOptions options)
    : server(std::move(options)), prefix_(std::move(prefix)) {
  server.on("POST", prefix_ + "/chat/completions", [this](const RecordedRequest& request) { return answer(request); });
}

void ChatCompletionsFake::reply(const Json& completion) { script(FakeReply::json(completion), false); }

// With piece_size 0 each event, and [DONE], is its own piece. Otherwise the whole transcript is
// cut at fixed byte offsets, so 7-byte pieces can split a data line anywhere.
void ChatCompletionsFake::stream(const std::vector<Json>& chunks, StreamShape shape) {
  std::vector<std::string> pieces;
  if (shape.piece_size == 0) {
    for (const auto& chunk : chunks) pieces.push_back("data: " + chunk.dump() + "\n\n");
    if (shape.done) pieces.push_back("data: [DONE]\n\n");
  } else {
    const std::string text = chat_transcript(chunks, shape.done);
    for (std::size_t at = 0; at < text.size(); at += shape.piece_size) pieces.push_back(text.substr(at, shape.piece_size));
  }
  script(FakeReply::sse(std::move(pieces)), true);
}

// Failures are queued with no mode, so they answer a streaming or a plain request alike.
void ChatCompletionsFake::fail(int status, const Json& body) {
  std::lock_guard lock(mutex_);
  queue_.push_back({FakeReply::json(body, status), std::nullopt});
}

void ChatCompletionsFake::script(FakeReply reply, bool streamed) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(reply), streamed});
}

std::vector<RecordedRequest> ChatCompletionsFake::requests() const { return server.requests(); }

// With an empty queue, every request gets a 500.
FakeReply ChatCompletionsFake::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return FakeReply::json({{"error", {{"message", "nothing scripted"}}}}, 500);
  // Each reply is served once, in order; the last one repeats until a newer one is queued.
  while (queue_.size() > 1 && front_served_) {
    queue_.erase(queue_.begin());
    front_served_ = false;
  }
  // With A and then B queued, the first request serves A, the second erases A and serves B, and
  // later ones keep serving B. A reply queued afterwards replaces B only once B has been served.
  Scripted next = queue_.front();
  front_served_ = true;
  if (next.streamed) {
    // A missing or non-true stream field counts as a plain request; entries queued without a mode
    // skip this check.
    const Json body = request.json();
    const bool wants_stream = body.contains("stream") && body["stream"] == true;
    if (wants_stream != *next.streamed) {
      return FakeReply::json({{"error", {{"message", wants_stream ? "a plain reply was scripted" : "a stream was scripted"}}}},
                             400);
    }
  }
  return std::move(next.reply);
}

}  // namespace vorn_test
