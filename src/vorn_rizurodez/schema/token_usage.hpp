#pragma once
// How many tokens a model call consumed, with optional breakdowns that must add up to
// their totals.
//
//   auto usage = TokenUsage::from_token_details({.input_tokens = 100, .output_tokens = 40,
//                                                .cached_tokens = 30, .thinking_tokens = 15});
//   usage.input_token_details->uncached_tokens;   // 70
//   total = total + usage;                        // a breakdown survives only if both have one
//   usage.to_string();   // TokenUsage(input_tokens=100, output_tokens=40, input_token_details=...)
//
// Construction checks the bounds (every count at least 0) and that a present breakdown
// sums to its total; fields assigned afterwards are not checked again, but a sum is built
// through the checking constructor.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// The input token details schema.
class InputTokenDetails {
 public:
  struct Options {
    std::int64_t cache_write_tokens = 0;
    std::int64_t cached_tokens = 0;
    std::int64_t uncached_tokens = 0;
  };

  InputTokenDetails() = default;
  // Throws ValidationError for a count below 0.
  explicit InputTokenDetails(const Options& options);

  std::int64_t cache_write_tokens = 0;  // tokens written to the cache
  std::int64_t cached_tokens = 0;       // input tokens read from the cache
  std::int64_t uncached_tokens = 0;

  InputTokenDetails operator+(const InputTokenDetails& other) const;
  bool operator==(const InputTokenDetails&) const = default;
  std::string to_string() const;
};

// The output token details schema.
class OutputTokenDetails {
 public:
  struct Options {
    std::int64_t thinking_tokens = 0;
    std::int64_t response_tokens = 0;
  };

  OutputTokenDetails() = default;
  explicit OutputTokenDetails(const Options& options);

  std::int64_t thinking_tokens = 0;  // the model's reasoning
  std::int64_t response_tokens = 0;

  OutputTokenDetails operator+(const OutputTokenDetails& other) const;
  bool operator==(const OutputTokenDetails&) const = default;
  std::string to_string() const;
};

// The token usage data structure of a language model.
class TokenUsage {
 public:
  struct Options {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<InputTokenDetails> input_token_details;
    std::optional<OutputTokenDetails> output_token_details;
  };

  // Raw provider counts; an absent count is 0.
  struct TokenDetails {
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
    std::optional<std::int64_t> cached_tokens;
    std::optional<std::int64_t> cache_write_tokens;
    std::optional<std::int64_t> thinking_tokens;
  };

  TokenUsage() = default;
  // Throws ValidationError for a total below 0 and RizurodezValueError when a present
  // breakdown does not add up to its total (the input side is checked first).
  explicit TokenUsage(const Options& options);

  // Derives the uncached and response counts so that both breakdowns add up. Throws
  // RizurodezValueError when the cache counts exceed the input total or the thinking
  // count exceeds the output total.
  static TokenUsage from_token_details(const TokenDetails& details);

  std::int64_t input_tokens = 0;   // every input token, cache reads and writes included
  std::int64_t output_tokens = 0;  // thinking tokens included
  std::optional<InputTokenDetails> input_token_details;
  std::optional<OutputTokenDetails> output_token_details;

  // Totals add; a breakdown is kept only where both usages have one.
  TokenUsage operator+(const TokenUsage& other) const;
  TokenUsage& operator+=(const TokenUsage& other) { return *this = *this + other; }
  bool operator==(const TokenUsage&) const = default;

  // The representation and the plain text are the same.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const InputTokenDetails& details);
std::ostream& operator<<(std::ostream& out, const OutputTokenDetails& details);
std::ostream& operator<<(std::ostream& out, const TokenUsage& usage);
inline std::string repr(const InputTokenDetails& details) { return details.to_string(); }
inline std::string repr(const OutputTokenDetails& details) { return details.to_string(); }
inline std::string repr(const TokenUsage& usage) { return usage.to_string(); }

// JSON: every field under its own name, absent breakdowns as null. Reading validates as
// construction does and ignores unknown keys.
void to_json(Json& j, const InputTokenDetails& details);
void from_json(const Json& j, InputTokenDetails& details);
void to_json(Json& j, const OutputTokenDetails& details);
void from_json(const Json& j, OutputTokenDetails& details);
void to_json(Json& j, const TokenUsage& usage);
void from_json(const Json& j, TokenUsage& usage);

}  // namespace vorn_rizurodez::schema
