#pragma once
// The key table of the vLLM embedding invoker: every header, payload key, fixed value,
// content-part type and response key of its exchange with a vLLM server.
//
//   body[vllm_schema::Key::MODEL] = model_name;
//   part[vllm_schema::Key::TYPE] = vllm_schema::InputType::IMAGE_URL;

#include <string_view>

namespace vorn_rizurodez::em_invoker::vllm_schema {

// Defines valid keys in vLLM embeddings payload and response.
struct Key {
  static constexpr std::string_view ACCEPT = "Accept";
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  static constexpr std::string_view MESSAGES = "messages";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USER = "user";
};

// Defines valid input content types in vLLM multimodal messages.
struct InputType {
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view TEXT = "text";
};

// Defines expected output keys from vLLM embeddings response.
struct OutputType {
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
};

}  // namespace vorn_rizurodez::em_invoker::vllm_schema
