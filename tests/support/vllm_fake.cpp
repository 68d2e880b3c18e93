/*
 * Serves an embeddings route on a FakeServer that checks chat-style multimodal input and answers
 * with a vector counting what arrived. The handler shares State with the test through a
 * shared_ptr, so delays and a replacement handler set after construction apply to later requests.
 */
#include "vllm_fake.hpp"

#include <utility>

namespace vorn_test::vllm {

namespace vllm_fake_detail {

// Counts bytes that are not UTF-8 continuation bytes, so "héllo" gives 5.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

FakeReply bad_request(std::string message) {
  return FakeReply::json(Json{{"object", "error"}, {"message", std::move(message)}, {"type", "BadRequestError"},
                              {"param", nullptr}, {"code", 400}},
                         400);
}

}  // namespace vllm_fake_detail

using namespace vllm_fake_detail;

// Only the embedding varies; id, timestamp, model and usage are fixed.
Json VLLMFake::reply_of(const Json& embedding) {
  return Json{{"id", "embd-1"},
              {"object", "list"},
              {"created", 1765900000},
              {"model", "fake"},
              {"data", Json::array({Json{{"index", 0}, {"object", "embedding"}, {"embedding", embedding}}})},
              {"usage", Json{{"prompt_tokens", 3}, {"total_tokens", 3}}}};
}

VLLMFake::VLLMFake(std::string prefix) : prefix_(std::move(prefix)) {
  // prefix_ and state_ are declared before server_, so both are set when routes are added here.
  auto state = state_;
  server_.on("POST", prefix_ + "/embeddings", [state](const RecordedRequest& request) {
    // Malformed JSON gives a discarded value instead of throwing, which then fails the is_object
    // check.
    const Json body = Json::parse(request.body, nullptr, false);
    // A handler from on_request answers every request, even bodies that would fail validation.
    if (state->handler) return state->handler(body);
    if (!body.is_object() || !body.contains("model") || !body.contains("messages") || !body["messages"].is_array() ||
        body["messages"].size() != 1) {
      return bad_request("messages: a list of one chat message is required");
    }
    const Json& message = body["messages"][0];
    if (message.value("role", "") != "user" || !message.contains("content") || !message["content"].is_array()) {
      return bad_request("content: a list of typed parts is required");
    }
    double text_length = 0;
    double images = 0;
    double audios = 0;
    std::string first_text;
    bool has_text = false;
    for (const Json& part : message["content"]) {
      const std::string type = part.value("type", "");
      if (type == "text" && part.contains("text")) {
        // Only the first text part sets the length and the delay key; later text parts count only
        // toward the part total.
        if (!has_text) {
          first_text = part["text"].get<std::string>();
          text_length = static_cast<double>(code_points(first_text));
          has_text = true;
        }
      } else if (type == "image_url" && part.contains("image_url") && part["image_url"].contains("url")) {
        images += 1;
      } else if ((type == "input_audio" && part.contains("input_audio") && part["input_audio"].contains("data") &&
                  part["input_audio"].contains("format")) ||
                 (type == "audio_url" && part.contains("audio_url") && part["audio_url"].contains("url"))) {
        audios += 1;
      } else {
        return bad_request("unknown content part type '" + type + "'");
      }
    }
    // Content [text "hi", image] gives {2, 2, 1, 0}.
    FakeReply reply = FakeReply::json(
        reply_of(Json::array({static_cast<double>(message["content"].size()), text_length, images, audios})));
    // has_text keeps a request with no text part from matching a delay.
    if (const auto delay = state->delays.find(first_text); has_text && delay != state->delays.end()) {
      reply.delay = delay->second;
    }
    return reply;
  });
}

std::string VLLMFake::base_url() const { return server_.url(prefix_); }

// A second call for the same text replaces its delay.
void VLLMFake::delay_for_text(std::string text, std::chrono::milliseconds delay) {
  state_->delays[std::move(text)] = delay;
}

void VLLMFake::on_request(Handler handler) { state_->handler = std::move(handler); }

}  // namespace vorn_test::vllm
