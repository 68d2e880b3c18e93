#pragma once
// The language-model names of DeepSeek, as its interface takes them.
//
//   auto invoker = DeepSeekLMInvoker::create({.model_name = std::string(DeepSeekLM::DEEPSEEK_V4_FLASH)});

#include <string_view>

namespace vorn_rizurodez::model::lm {

struct DeepSeekLM {
  static constexpr std::string_view DEEPSEEK_V4_FLASH = "deepseek-v4-flash";
  static constexpr std::string_view DEEPSEEK_V4_PRO = "deepseek-v4-pro";
};

}  // namespace vorn_rizurodez::model::lm
