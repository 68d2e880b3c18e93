#pragma once
// The language-model names of Anthropic, as its interface takes them.
//
//   auto invoker = AnthropicLMInvoker::create({.model_name = std::string(AnthropicLM::CLAUDE_SONNET_4_6)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::lm {

struct AnthropicLM {
  static constexpr std::string_view CLAUDE_OPUS_5 = "claude-opus-5";
  static constexpr std::string_view CLAUDE_SONNET_5 = "claude-sonnet-5";
  static constexpr std::string_view CLAUDE_MYTHOS_5 = "claude-mythos-5";
  static constexpr std::string_view CLAUDE_FABLE_5 = "claude-fable-5";
  static constexpr std::string_view CLAUDE_OPUS_4_8 = "claude-opus-4-8";
  static constexpr std::string_view CLAUDE_OPUS_4_7 = "claude-opus-4-7";
  static constexpr std::string_view CLAUDE_OPUS_4_6 = "claude-opus-4-6";
  static constexpr std::string_view CLAUDE_SONNET_4_6 = "claude-sonnet-4-6";
  static constexpr std::string_view CLAUDE_OPUS_4_5 = "claude-opus-4-5";
  static constexpr std::string_view CLAUDE_SONNET_4_5 = "claude-sonnet-4-5";
  static constexpr std::string_view CLAUDE_HAIKU_4_5 = "claude-haiku-4-5";
  static const Deprecated CLAUDE_OPUS_4_1;
  static const Deprecated CLAUDE_OPUS_4;
  static const Deprecated CLAUDE_SONNET_4;
};

}  // namespace vorn_rizurodez::model::lm
