/*
 * Lists the provider's language-model names. Each value holds an organisation prefix and a slash
 * before the model, and keeps its mixed case. The constant names drop both the prefix and the
 * case.
 */
#pragma once
// The language-model names of SEA-LION, as its interface takes them.
//
//   auto invoker = SeaLionLMInvoker::create({.model_name = std::string(SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT)});

#include <string_view>

namespace vorn_rizurodez::model::lm {

struct SeaLionLM {
  // The prefix and the exact case are part of the name the invoker takes, so they are kept in each
  // value rather than added by the caller.
  static constexpr std::string_view QWEN_SEA_LION_V4_5_27B_IT = "aisingapore/Qwen-SEA-LION-v4.5-27B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_5_E2B_IT = "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_27B_IT = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
  static constexpr std::string_view LLAMA_SEA_LION_V3_5_70B_R = "aisingapore/Llama-SEA-LION-v3.5-70B-R";
  static constexpr std::string_view LLAMA_SEA_LION_V3_70B_IT = "aisingapore/Llama-SEA-LION-v3-70B-IT";
  static constexpr std::string_view QWEN_SEA_LION_V4_32B_IT = "aisingapore/Qwen-SEA-LION-v4-32B-IT";
};

}  // namespace vorn_rizurodez::model::lm
