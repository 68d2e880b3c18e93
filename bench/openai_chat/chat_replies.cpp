/*
 * Builds the benchmark server's Chat Completions replies as exact JSON text: a chat.completion
 * object padded to kChatPlainReplyBytes, and the data-only SSE blocks of a streamed completion.
 * completion, chunk and choice fix the key order through ordered_json, and chat_delta_at spells
 * the text from kChatWords. chat_plain_reply_text and chat_stream_reply_text therefore rebuild
 * exactly what the bodies carry, for the benchmarks to compare.
 */
#include "chat_replies.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_bench {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kChatModel = "gpt-4.1-2025-04-14";
constexpr std::string_view kCompletionId = "chatcmpl-BEnN2cm0Gtyvn5dCKd7ntgXsoWlbh";
constexpr std::string_view kFingerprint = "fp_b376dfbbd5";
constexpr std::array<std::string_view, 16> kChatWords = {
    "In", "a", "peaceful", "grove", "beneath", "a", "silver", "moon,", "a", "unicorn", "named", "Lumina",
    "discovered", "a", "hidden", "pool."};

// prompt_tokens is fixed at 36, so chat_usage(87) gives total_tokens 123.
Json chat_usage(int completion_tokens) {
  return {{"prompt_tokens", 36},
          {"completion_tokens", completion_tokens},
          {"total_tokens", 36 + completion_tokens},
          {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
          {"completion_tokens_details",
           {{"reasoning_tokens", 0}, {"audio_tokens", 0}, {"accepted_prediction_tokens", 0}, {"rejected_prediction_tokens", 0}}}};
}

Json completion(const std::string& text) {
  return {{"id", kCompletionId},
          {"object", "chat.completion"},
          {"created", 1741476542},
          {"model", kChatModel},
          {"choices",
           Json::array({{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}, {"annotations", Json::array()}}},
                         {"logprobs", nullptr},
                         {"finish_reason", "stop"}}})},
          {"usage", chat_usage(87)},
          {"service_tier", "default"},
          {"system_fingerprint", kFingerprint}};
}

// Every chunk has a usage key, and it is null in all but the last JSON chunk.
Json chunk(Json choices, Json usage_value) {
  return {{"id", kCompletionId},
          {"object", "chat.completion.chunk"},
          {"created", 1741476542},
          {"model", kChatModel},
          {"service_tier", "default"},
          {"system_fingerprint", kFingerprint},
          {"choices", std::move(choices)},
          {"usage", std::move(usage_value)}};
}

// Wraps one choice at index 0 in an array. finish_reason stays null until the closing chunk.
Json choice(Json delta, Json finish_reason) {
  return Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}}});
}

// The word index wraps after 16 words, and every word but the first gets a leading space: index 0
// gives "In", and 17 gives " a".
std::string chat_delta_at(std::size_t index) {
  std::string delta = index == 0 ? "" : " ";
  delta += kChatWords[index % kChatWords.size()];
  return delta;
}

// Chat streams send only data lines, with no event name line, each ended by a blank line.
std::string block(const Json& value) { return "data: " + value.dump() + "\n\n"; }

}  // namespace

std::string chat_plain_reply_text() {
  // The frame is the completion with empty content. Words are added until frame plus text reaches
  // kChatPlainReplyBytes, then the text is cut so the dumped body is exactly that size; the words
  // need no escaping.
  const std::size_t frame = completion("").dump().size();
  std::string text;
  for (std::size_t index = 0; frame + text.size() < kChatPlainReplyBytes; ++index) text += chat_delta_at(index);
  text.resize(kChatPlainReplyBytes - frame);
  return text;
}

std::string chat_plain_reply_body() { return completion(chat_plain_reply_text()).dump(); }

std::string chat_stream_reply_text(std::size_t delta_events) {
  std::string text;
  for (std::size_t index = 0; index < delta_events; ++index) text += chat_delta_at(index);
  return text;
}

std::vector<std::string> chat_stream_reply_blocks(std::size_t delta_events) {
  std::vector<std::string> blocks;
  // The role chunk. Its content is the empty string, which the stream readers skip as text.
  blocks.push_back(block(chunk(choice({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr), nullptr)));
  for (std::size_t index = 0; index < delta_events; ++index) {
    blocks.push_back(block(chunk(choice({{"content", chat_delta_at(index)}}, nullptr), nullptr)));
  }
  // The finish chunk, with an empty delta and finish_reason "stop".
  blocks.push_back(block(chunk(choice(Json::object(), "stop"), nullptr)));
  // The usage chunk has no choices and completion_tokens equal to delta_events. With the default
  // 2000 deltas the stream holds 2004 blocks in all.
  blocks.push_back(block(chunk(Json::array(), chat_usage(static_cast<int>(delta_events)))));
  // The stream's closing marker, which is not JSON.
  blocks.push_back("data: [DONE]\n\n");
  return blocks;
}

}  // namespace vorn_bench
