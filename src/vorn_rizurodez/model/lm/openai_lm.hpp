/*
 * Lists the provider's language-model names as compile-time string views. None of them is
 * deprecated, so the catalogue needs no definitions in a source file, and reading an entry never
 * logs. Every entry views a string literal with static storage, so a view of it never dangles. To
 * join an entry with other text, turn it into std::string first, as the provider-prefixed example
 * in the model catalogue header does.
 */
#pragma once
// The language-model names of OpenAI, as its interface takes them.
//
//   auto invoker = OpenAILMInvoker::create({.model_name = std::string(OpenAILM::GPT_5_6)});

#include <string_view>

namespace vorn_rizurodez::model::lm {

// Constant names are upper case with underscores, while the model names they hold are lower case
// with dots and dashes, so GPT_5_1 holds "gpt-5.1". The values are what the invoker takes, so they
// must stay exactly as written.
struct OpenAILM {
  static constexpr std::string_view GPT_5_6_SOL = "gpt-5.6-sol";
  static constexpr std::string_view GPT_5_6_TERRA = "gpt-5.6-terra";
  static constexpr std::string_view GPT_5_6_LUNA = "gpt-5.6-luna";
  static constexpr std::string_view GPT_5_6_CYBER = "gpt-5.6-cyber";
  static constexpr std::string_view GPT_5_6 = "gpt-5.6";
  static constexpr std::string_view GPT_5_5_PRO = "gpt-5.5-pro";
  static constexpr std::string_view GPT_5_5 = "gpt-5.5";
  static constexpr std::string_view GPT_5_4 = "gpt-5.4";
  static constexpr std::string_view GPT_5_4_PRO = "gpt-5.4-pro";
  // Each CHAT entry (this one and GPT_5_2_CHAT, GPT_5_1_CHAT and GPT_5_CHAT) holds a name ending
  // in "-chat-latest", a suffix that its constant name leaves out.
  static constexpr std::string_view GPT_5_3_CHAT = "gpt-5.3-chat-latest";
  static constexpr std::string_view GPT_5_3_CODEX = "gpt-5.3-codex";
  static constexpr std::string_view GPT_5_2 = "gpt-5.2";
  static constexpr std::string_view GPT_5_2_PRO = "gpt-5.2-pro";
  static constexpr std::string_view GPT_5_2_CHAT = "gpt-5.2-chat-latest";
  static constexpr std::string_view GPT_5_2_CODEX = "gpt-5.2-codex";
  static constexpr std::string_view GPT_5_1 = "gpt-5.1";
  static constexpr std::string_view GPT_5_1_CHAT = "gpt-5.1-chat-latest";
  static constexpr std::string_view GPT_5_1_CODEX = "gpt-5.1-codex";
  static constexpr std::string_view GPT_5_1_CODEX_MAX = "gpt-5.1-codex-max";
  static constexpr std::string_view GPT_5_1_CODEX_MINI = "gpt-5.1-codex-mini";
  static constexpr std::string_view GPT_5 = "gpt-5";
  static constexpr std::string_view GPT_5_PRO = "gpt-5-pro";
  static constexpr std::string_view GPT_5_MINI = "gpt-5-mini";
  static constexpr std::string_view GPT_5_NANO = "gpt-5-nano";
  static constexpr std::string_view GPT_5_CHAT = "gpt-5-chat-latest";
  static constexpr std::string_view GPT_5_CODEX = "gpt-5-codex";
  static constexpr std::string_view GPT_4_1 = "gpt-4.1";
  static constexpr std::string_view GPT_4_1_MINI = "gpt-4.1-mini";
  static constexpr std::string_view GPT_4_1_NANO = "gpt-4.1-nano";
  static constexpr std::string_view GPT_4O = "gpt-4o";
  static constexpr std::string_view GPT_4O_MINI = "gpt-4o-mini";
  static constexpr std::string_view O4_MINI = "o4-mini";
  static constexpr std::string_view O4_MINI_DEEP_RESEARCH = "o4-mini-deep-research";
  static constexpr std::string_view O3 = "o3";
  static constexpr std::string_view O3_PRO = "o3-pro";
  static constexpr std::string_view O3_MINI = "o3-mini";
  static constexpr std::string_view O3_DEEP_RESEARCH = "o3-deep-research";
  static constexpr std::string_view O1 = "o1";
  static constexpr std::string_view O1_PRO = "o1-pro";
  static constexpr std::string_view O1_MINI = "o1-mini";
};

}  // namespace vorn_rizurodez::model::lm
