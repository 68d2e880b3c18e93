#pragma once
// Defines schemas for the PerplexityDMInvoker.
// The provider's wire vocabulary: its invoker spells every request, response, client and
// metadata key through these tables. The constants are usable as JSON keys.

#include <string_view>

namespace vorn_rizurodez::dm_invoker::perplexity_schema {

// Defines valid keys in Perplexity decision model requests and responses.
struct Key {
  Key() = delete;
  static constexpr std::string_view ANSWERS = "answers";
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view CRITERIA = "criteria";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view LEGEND = "legend";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROBABILITIES = "probabilities";
  static constexpr std::string_view QUESTIONS = "questions";
  static constexpr std::string_view STATE = "state";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace vorn_rizurodez::dm_invoker::perplexity_schema
