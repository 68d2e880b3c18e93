/*
 * Builds canned Messages API replies and serves them from an AnthropicFake on its FakeServer.
 * Tests queue scripted answers with push, and each POST to /v1/messages takes the next one. Once
 * the queue is empty, the last answer keeps repeating, or a default Hello! message is used if
 * nothing was ever queued. A scripted message is returned as plain JSON unless the request body
 * sets stream. In that case anthropic_stream_transcript turns it into server-sent events, block by
 * block. The count_tokens and model routes answer from state set by set_token_count and set_model,
 * under the same mutex.
 */
#include "support/anthropic_fake.hpp"

#include <utility>

namespace vorn_test {

namespace {

std::string anthropic_sse_block(const Json& data) {
  // Each event names its type on the event line and carries the whole object as data, ended by a
  // blank line.
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// `text` cut into pieces of `size` bytes, never inside a UTF-8 sequence.
std::vector<std::string> anthropic_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // A size of 0 is treated as 1, so each pass moves start forward.
    std::size_t end = std::min(text.size(), start + std::max<std::size_t>(size, 1));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

Json anthropic_delta_event(std::size_t index, Json delta) {
  return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}

}  // namespace

Json anthropic_usage(int input_tokens, int output_tokens, std::optional<int> cache_read, std::optional<int> cache_write,
                     std::optional<int> thinking_tokens) {
  // Cache counts are null when not given, and output_tokens_details appears only when thinking
  // tokens are given.
  Json usage = Json::object();
  usage["input_tokens"] = input_tokens;
  usage["cache_creation_input_tokens"] = cache_write ? Json(*cache_write) : Json(nullptr);
  usage["cache_read_input_tokens"] = cache_read ? Json(*cache_read) : Json(nullptr);
  usage["output_tokens"] = output_tokens;
  if (thinking_tokens) usage["output_tokens_details"] = Json{{"thinking_tokens", *thinking_tokens}};
  return usage;
}

Json anthropic_message(Json content, std::string stop_reason, Json usage) {
  // The id and model are fixed, so messages built here differ only in content, stop reason and
  // usage.
  return Json{{"id", "msg_01"},           {"type", "message"},         {"role", "assistant"},
              {"model", "claude-test"},   {"content", std::move(content)}, {"stop_reason", std::move(stop_reason)},
              {"stop_sequence", nullptr}, {"usage", std::move(usage)}};
}

Json text_block(std::string text, Json citations) {
  return Json{{"type", "text"}, {"text", std::move(text)}, {"citations", std::move(citations)}};
}

Json tool_use_block(std::string id, std::string name, Json input) {
  return Json{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

Json thinking_block(std::string thinking, std::string signature) {
  return Json{{"type", "thinking"}, {"thinking", std::move(thinking)}, {"signature", std::move(signature)}};
}

Json redacted_thinking_block(std::string data) { return Json{{"type", "redacted_thinking"}, {"data", std::move(data)}}; }

Json server_tool_use_block(std::string id, std::string name, Json input) {
  return Json{{"type", "server_tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

Json bash_result_block(std::string tool_use_id, std::string stdout_text, int return_code) {
  return Json{{"type", "bash_code_execution_tool_result"},
              {"tool_use_id", std::move(tool_use_id)},
              {"content",
               {{"type", "bash_code_execution_result"},
                {"stdout", std::move(stdout_text)},
                {"stderr", ""},
                {"return_code", return_code},
                {"content", Json::array()}}}};
}

Json web_search_result_block(std::string tool_use_id, std::string url, std::string title) {
  return Json{{"type", "web_search_tool_result"},
              {"tool_use_id", std::move(tool_use_id)},
              {"content", Json::array({{{"type", "web_search_result"},
                                        {"url", std::move(url)},
                                        {"title", std::move(title)},
                                        {"encrypted_content", "Eq0KCioIAhgB"},
                                        {"page_age", nullptr}}})}};
}

Json char_location_citation(std::string cited_text, int start, int end) {
  // The citation always points at document 0 titled Report, over the given character range.
  return Json{{"type", "char_location"},      {"cited_text", std::move(cited_text)}, {"document_index", 0},
              {"document_title", "Report"},  {"start_char_index", start},            {"end_char_index", end},
              {"file_id", nullptr}};
}

std::vector<std::string> anthropic_stream_transcript(const Json& message, const AnthropicStreamOptions& options) {
  std::vector<std::string> blocks;
  // message_start carries the message with empty content and no stop reason; the real content
  // follows as block events.
  Json started = message;
  started["content"] = Json::array();
  started["stop_reason"] = nullptr;
  Json start_usage = message["usage"];
  // The start event reports 1 output token and drops the details; the real totals arrive in
  // message_delta.
  start_usage["output_tokens"] = 1;
  start_usage.erase("output_tokens_details");
  started["usage"] = start_usage;
  blocks.push_back(anthropic_sse_block({{"type", "message_start"}, {"message", started}}));
  blocks.push_back(anthropic_sse_block({{"type", "ping"}}));

  std::size_t index = 0;
  // Each content block becomes a start event, its deltas and a stop event, all tagged with the
  // block's index.
  for (const Json& block : message["content"]) {
    const std::string type = block["type"].get<std::string>();
    Json opening = block;
    std::vector<Json> deltas;
    if (type == "text") {
      // The opening block holds empty text, and the text arrives only through text_delta events.
      opening["text"] = "";
      // Citations are sent as citations_delta events before any text pieces.
      if (block.contains("citations") && block["citations"].is_array()) {
        opening["citations"] = Json::array();
        for (const Json& citation : block["citations"]) {
          deltas.push_back(anthropic_delta_event(index, {{"type", "citations_delta"}, {"citation", citation}}));
        }
      }
      for (auto& piece : anthropic_pieces(block["text"].get<std::string>(), options.text_piece)) {
        deltas.push_back(anthropic_delta_event(index, {{"type", "text_delta"}, {"text", piece}}));
      }
    } else if (type == "thinking") {
      opening["thinking"] = "";
      opening["signature"] = "";
      for (auto& piece : anthropic_pieces(block["thinking"].get<std::string>(), options.text_piece)) {
        deltas.push_back(anthropic_delta_event(index, {{"type", "thinking_delta"}, {"thinking", piece}}));
      }
      // The signature comes in a single delta after all the thinking pieces.
      deltas.push_back(anthropic_delta_event(index, {{"type", "signature_delta"}, {"signature", block["signature"]}}));
    } else if (type == "tool_use" || type == "server_tool_use") {
      opening["input"] = Json::object();
      // Tool input is sent as its dumped JSON text, cut into json_piece-sized fragments, after an
      // opening block with an empty object.
      for (auto& piece : anthropic_pieces(block["input"].dump(), options.json_piece)) {
        deltas.push_back(anthropic_delta_event(index, {{"type", "input_json_delta"}, {"partial_json", piece}}));
      }
    }
    // Blocks of any other type go out whole in content_block_start, with no deltas.
    blocks.push_back(anthropic_sse_block({{"type", "content_block_start"}, {"index", index}, {"content_block", opening}}));
    for (const Json& delta : deltas) blocks.push_back(anthropic_sse_block(delta));
    blocks.push_back(anthropic_sse_block({{"type", "content_block_stop"}, {"index", index}}));
    ++index;
    // error_after_block counts finished blocks from 1. A value of 1 ends the stream with an error
    // event right after the first block's stop, so neither message_delta nor message_stop is sent.
    if (options.error_after_block && *options.error_after_block == index) {
      blocks.push_back(anthropic_sse_block(
          {{"type", "error"}, {"error", {{"type", options.error_type}, {"message", "Overloaded"}}}}));
      return blocks;
    }
  }
  // With message_stop off, the stream ends after the last block, without message_delta or
  // message_stop.
  if (!options.message_stop) return blocks;
  // message_delta carries the final output_tokens and, if present, the output token details.
  Json final_usage = Json::object();
  final_usage["output_tokens"] = message["usage"]["output_tokens"];
  if (message["usage"].contains("output_tokens_details")) {
    final_usage["output_tokens_details"] = message["usage"]["output_tokens_details"];
  }
  blocks.push_back(anthropic_sse_block(
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", message["stop_reason"]}, {"stop_sequence", nullptr}}},
       {"usage", final_usage}}));
  blocks.push_back(anthropic_sse_block({{"type", "message_stop"}}));
  return blocks;
}

FakeReply anthropic_error_reply(int status, std::string type, std::string message) {
  // Every error reply carries the same fixed request-id header.
  return FakeReply::json({{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}},
                         status)
      .with_header("request-id", "req_011");
}

// The default limits are what the model route returns until set_model replaces them.
AnthropicFake::AnthropicFake(std::string model) : limits_(Json{{"max_input_tokens", 200000}, {"max_tokens", 64000}}) {
  server.on("POST", "/v1/messages", [this](const RecordedRequest& request) { return answer_message(request); });
  server.on("POST", "/v1/messages/count_tokens", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return FakeReply::json({{"input_tokens", token_count_}});
  });
  // Only the model name given to the constructor gets a model route.
  server.on("GET", "/v1/models/" + model, [this](const RecordedRequest& request) { return answer_model(request); });
}

void AnthropicFake::push(Json message, AnthropicStreamOptions options) {
  std::lock_guard lock(mutex_);
  // A Scripted entry holds either a message with its stream options or a fixed reply.
  queue_.push_back(Scripted{std::make_pair(std::move(message), std::move(options))});
}

void AnthropicFake::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Scripted{std::move(reply)});
}

void AnthropicFake::set_model(std::optional<bool> adaptive, int status, Json limits) {
  std::lock_guard lock(mutex_);
  adaptive_ = adaptive;
  model_status_ = status;
  limits_ = std::move(limits);
}

void AnthropicFake::set_token_count(int input_tokens) {
  std::lock_guard lock(mutex_);
  token_count_ = input_tokens;
}

std::vector<RecordedRequest> AnthropicFake::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> found;
  // Reads the server's own record, so it includes every request to that path whatever reply it
  // got.
  for (auto& request : server.requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

std::size_t AnthropicFake::model_lookups() const {
  std::size_t count = 0;
  // Counts requests to any model path, whichever model was asked for.
  for (auto& request : server.requests()) count += request.path.starts_with("/v1/models/") ? 1 : 0;
  return count;
}

FakeReply AnthropicFake::answer_message(const RecordedRequest& request) {
  Scripted scripted;
  {
    std::lock_guard lock(mutex_);
    // The queue is consumed one entry per request. When it is empty, last_ is kept, so the last
    // scripted answer repeats.
    if (!queue_.empty()) {
      last_ = std::move(queue_.front());
      queue_.pop_front();
    }
    // If nothing was ever queued, a default Hello! text message is used.
    if (!last_) last_ = Scripted{std::make_pair(anthropic_message(Json::array({text_block("Hello!")})), AnthropicStreamOptions{})};
    // A copy is taken under the lock, so the reply is built without holding it.
    scripted = *last_;
  }
  // A fixed reply is returned as it is, whether or not the request asks for streaming.
  if (auto* reply = std::get_if<FakeReply>(&scripted.answer)) return *reply;
  const auto& [message, options] = std::get<std::pair<Json, AnthropicStreamOptions>>(scripted.answer);
  const Json body = request.json();
  // stream counts as false when the body lacks it.
  if (body.value("stream", false)) return FakeReply::sse(anthropic_stream_transcript(message, options));
  return FakeReply::json(message);
}

FakeReply AnthropicFake::answer_model(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  // Any status other than 200 returns a not_found_error carrying that status; a 500, for example,
  // still has that error type.
  if (model_status_ != 200) return anthropic_error_reply(model_status_, "not_found_error", "model: not found");
  Json model = {{"type", "model"}, {"id", "claude-test"}, {"display_name", "Claude Test"}};
  // Limit keys are copied over the base object, so they can also overwrite type, id or
  // display_name.
  for (const auto& [key, value] : limits_.items()) model[key] = value;
  // capabilities appear only when set_model was given an adaptive value, and enabled thinking is
  // then always marked supported.
  if (adaptive_.has_value()) {
    model["capabilities"] = {{"thinking", {{"types", {{"adaptive", {{"supported", *adaptive_}}}, {"enabled", {{"supported", true}}}}}}}};
  }
  return model_status_ == 200 ? FakeReply::json(model) : FakeReply::json(model, model_status_);
}

}  // namespace vorn_test
