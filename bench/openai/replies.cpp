/*
 * Builds the benchmark server's OpenAI Responses replies as exact JSON text: one completed
 * Response object padded to kPlainReplyBytes, and the SSE blocks of a streamed response. Both
 * paths share response_object, message_item and usage, so the plain body and the stream's final
 * response.completed event carry the same fields in the same order. ordered_json keeps keys in
 * insertion order, and that is what keeps the bytes fixed. The text of either reply is spelled out
 * from kWords by delta_at, so the benchmarks can rebuild the expected text with plain_reply_text
 * or stream_reply_text and compare it with what the client parsed.
 */
#include "replies.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_bench {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kModel = "gpt-4.1-2025-04-14";
constexpr std::string_view kResponseId = "resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b";
constexpr std::string_view kMessageId = "msg_67ccd2bf17f0819081ff3bb2cf6508e60bb6a6b452d3795b";
// Sixteen words cycled by delta_at. None of them needs JSON escaping, so each character of text
// adds exactly one byte to the dumped object, which the padding in plain_reply_text depends on.
constexpr std::array<std::string_view, 16> kWords = {"In",     "a",       "peaceful", "grove",  "beneath",    "a",
                                                     "silver", "moon,",   "a",        "unicorn", "named",     "Lumina",
                                                     "discovered", "a",   "hidden",   "pool."};

// Input tokens are fixed at 36 and total_tokens is the sum, so usage(87) gives total_tokens 123.
Json usage(int output_tokens) {
  return {{"input_tokens", 36},
          {"input_tokens_details", {{"cached_tokens", 0}}},
          {"output_tokens", output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", 36 + output_tokens}};
}

Json message_item(const std::string& text) {
  return {{"type", "message"},
          {"id", kMessageId},
          {"status", "completed"},
          {"role", "assistant"},
          {"content", Json::array({{{"type", "output_text"},
                                    {"text", text},
                                    {"annotations", Json::array()},
                                    {"logprobs", Json::array()}}})}};
}

// A null text means a response still in progress, with no output yet.
Json response_object(const std::string* text, std::string_view status, Json usage_value) {
  // Keys appear in the dump in the order listed here, so moving one changes the bytes of every
  // reply. usage_value is null for the in-progress events and an object only when the status is
  // completed.
  return {{"id", kResponseId},
          {"object", "response"},
          {"created_at", 1741476542},
          {"status", status},
          {"background", false},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"model", kModel},
          {"output", text == nullptr ? Json::array() : Json::array({message_item(*text)})},
          {"parallel_tool_calls", true},
          {"previous_response_id", nullptr},
          {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
          {"store", true},
          {"temperature", 1},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", Json::array()},
          {"top_p", 1},
          {"truncation", "disabled"},
          {"usage", std::move(usage_value)},
          {"user", nullptr},
          {"metadata", Json::object()}};
}

// The word index wraps every 16 words, and every word but the first gets a leading space: index 0
// gives "In", 1 gives " a", and 16 gives " In" again.
std::string delta_at(std::size_t index) {
  std::string delta = index == 0 ? "" : " ";
  delta += kWords[index % kWords.size()];
  return delta;
}

}  // namespace

std::string plain_reply_text() {
  const std::string empty;
  // The size of the completed object with an empty text, that is, of everything in the body but
  // the text itself.
  const std::size_t frame = response_object(&empty, "completed", usage(87)).dump().size();
  std::string text;
  // Adds whole words until frame plus text reaches kPlainReplyBytes, then resize cuts the last
  // word so the sum is exactly that size, and the text may end mid-word. For example, with a frame
  // of 1,500 bytes the text is cut to 548.
  for (std::size_t index = 0; frame + text.size() < kPlainReplyBytes; ++index) text += delta_at(index);
  text.resize(kPlainReplyBytes - frame);
  return text;
}

std::string plain_reply_body() {
  const std::string text = plain_reply_text();
  // Dumping the same object with the padded text gives a body of exactly kPlainReplyBytes bytes,
  // because the words need no escaping.
  return response_object(&text, "completed", usage(87)).dump();
}

std::string stream_reply_text(std::size_t delta_events) {
  std::string text;
  // This is the same concatenation that stream_reply_blocks sends delta by delta, so the two agree
  // for any delta_events.
  for (std::size_t index = 0; index < delta_events; ++index) text += delta_at(index);
  return text;
}

std::vector<std::string> stream_reply_blocks(std::size_t delta_events) {
  std::vector<std::string> blocks;
  // sequence_number counts over all blocks. With 2000 deltas the four opening events take 0 to 3,
  // the deltas take 4 to 2003 and the four closing events take 2004 to 2007.
  int sequence = 0;
  auto add = [&](std::string_view type, Json fields) {
    Json event = {{"type", type}, {"sequence_number", sequence++}};
    // type and sequence_number come first, then the given fields in their own order, since
    // ordered_json appends each new key at the end.
    for (auto& [key, value] : fields.items()) event[key] = std::move(value);
    // Each block is a whole SSE event: a name line, a data line and the blank line that ends it.
    blocks.push_back("event: " + std::string(type) + "\ndata: " + event.dump() + "\n\n");
  };
  // The opening events carry a response with an empty output array and null usage.
  add("response.created", {{"response", response_object(nullptr, "in_progress", nullptr)}});
  add("response.in_progress", {{"response", response_object(nullptr, "in_progress", nullptr)}});
  add("response.output_item.added",
      {{"output_index", 0},
       {"item",
        {{"id", kMessageId}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
         {"content", Json::array()}}}});
  add("response.content_part.added",
      {{"item_id", kMessageId}, {"output_index", 0}, {"content_index", 0},
       {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
  std::string text;
  // Accumulates the text so that the closing events repeat exactly what the deltas sent.
  for (std::size_t index = 0; index < delta_events; ++index) {
    const std::string delta = delta_at(index);
    text += delta;
    add("response.output_text.delta", {{"item_id", kMessageId}, {"output_index", 0}, {"content_index", 0},
                                       {"delta", delta}, {"logprobs", Json::array()}});
  }
  add("response.output_text.done", {{"item_id", kMessageId}, {"output_index", 0}, {"content_index", 0},
                                    {"text", text}, {"logprobs", Json::array()}});
  add("response.content_part.done",
      {{"item_id", kMessageId}, {"output_index", 0}, {"content_index", 0},
       {"part", {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}});
  add("response.output_item.done", {{"output_index", 0}, {"item", message_item(text)}});
  // Its output_tokens equals delta_events, which the benchmarks compare with kStreamDeltaEvents.
  add("response.completed",
      {{"response", response_object(&text, "completed", usage(static_cast<int>(delta_events)))}});
  return blocks;
}

}  // namespace vorn_bench
