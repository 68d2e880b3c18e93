/*
 * Validates, adds, prints and converts token counts. Each constructor checks that every count is
 * at least zero, and TokenUsage also checks that any details it holds add up exactly to its
 * totals. operator+ and from_token_details build their results through these constructors, so
 * every sum or derived split is checked again. The from_json readers default absent counts to zero
 * and feed the same constructors, so JSON that breaks a rule throws just as a direct call would.
 */
#include "vorn_rizurodez/schema/token_usage.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
using exceptions::RizurodezValueError;
using record_fields::check_at_least;
using record_fields::member;
using record_fields::to_int;

constexpr std::string_view kInputDetails = "InputTokenDetails";
constexpr std::string_view kOutputDetails = "OutputTokenDetails";
constexpr std::string_view kUsage = "TokenUsage";

// Absent gives 0, but a null or non-integer value throws through to_int, since null is not an
// integer.
std::int64_t int_or_zero(const Json& j, std::string_view record, std::string_view field) {
  const Json* value = member(j, field);
  return value ? to_int(*value, record, field) : 0;
}
}  // namespace

InputTokenDetails::InputTokenDetails(const Options& options)
    : cache_write_tokens(options.cache_write_tokens),
      cached_tokens(options.cached_tokens),
      uncached_tokens(options.uncached_tokens) {
  // A negative count throws ValidationError; for example, cached_tokens of -1 fails with Input
  // should be greater than or equal to 0.
  check_at_least(cache_write_tokens, 0, kInputDetails, "cache_write_tokens");
  check_at_least(cached_tokens, 0, kInputDetails, "cached_tokens");
  check_at_least(uncached_tokens, 0, kInputDetails, "uncached_tokens");
}

// The sum goes back through the constructor, so it is checked for negatives like any other value.
InputTokenDetails InputTokenDetails::operator+(const InputTokenDetails& other) const {
  return InputTokenDetails({.cache_write_tokens = cache_write_tokens + other.cache_write_tokens,
                            .cached_tokens = cached_tokens + other.cached_tokens,
                            .uncached_tokens = uncached_tokens + other.uncached_tokens});
}

std::string InputTokenDetails::to_string() const {
  return pystyle::ReprBuilder(kInputDetails)
      .field("cache_write_tokens", cache_write_tokens)
      .field("cached_tokens", cached_tokens)
      .field("uncached_tokens", uncached_tokens)
      .str();
}

OutputTokenDetails::OutputTokenDetails(const Options& options)
    : thinking_tokens(options.thinking_tokens), response_tokens(options.response_tokens) {
  check_at_least(thinking_tokens, 0, kOutputDetails, "thinking_tokens");
  check_at_least(response_tokens, 0, kOutputDetails, "response_tokens");
}

OutputTokenDetails OutputTokenDetails::operator+(const OutputTokenDetails& other) const {
  return OutputTokenDetails({.thinking_tokens = thinking_tokens + other.thinking_tokens,
                             .response_tokens = response_tokens + other.response_tokens});
}

std::string OutputTokenDetails::to_string() const {
  return pystyle::ReprBuilder(kOutputDetails)
      .field("thinking_tokens", thinking_tokens)
      .field("response_tokens", response_tokens)
      .str();
}

TokenUsage::TokenUsage(const Options& options)
    : input_tokens(options.input_tokens),
      output_tokens(options.output_tokens),
      input_token_details(options.input_token_details),
      output_token_details(options.output_token_details) {
  check_at_least(input_tokens, 0, kUsage, "input_tokens");
  check_at_least(output_tokens, 0, kUsage, "output_tokens");
  if (input_token_details) {
    const auto& details = *input_token_details;
    // The check is exact: input_tokens 100 with 20 cache write, 30 cached and 50 uncached passes,
    // while 20, 30 and 40 throws RizurodezValueError. Absent details skip the check.
    if (details.cache_write_tokens + details.cached_tokens + details.uncached_tokens != input_tokens) {
      throw RizurodezValueError(
          "Input token details must sum to input tokens. Make the input token details add up to the input "
          "tokens and retry.");
    }
  }
  if (output_token_details) {
    const auto& details = *output_token_details;
    if (details.thinking_tokens + details.response_tokens != output_tokens) {
      throw RizurodezValueError(
          "Output token details must sum to output tokens. Make the output token details add up to the output "
          "tokens and retry.");
    }
  }
}

TokenUsage TokenUsage::from_token_details(const TokenDetails& details) {
  // Each missing count is taken as zero, so an empty TokenDetails gives a usage of zeros with both
  // details present.
  const std::int64_t input = details.input_tokens.value_or(0);
  const std::int64_t output = details.output_tokens.value_or(0);
  const std::int64_t cached = details.cached_tokens.value_or(0);
  const std::int64_t cache_write = details.cache_write_tokens.value_or(0);
  const std::int64_t thinking = details.thinking_tokens.value_or(0);

  // These checks come before the split, so a derived uncached or response count never goes
  // negative; for example, input 100 with cached 80 and cache write 30 throws here.
  if (cached + cache_write > input) {
    throw RizurodezValueError("Cached tokens (" + std::to_string(cached) + ") plus cache write tokens (" +
                              std::to_string(cache_write) + ") cannot be greater than input tokens (" +
                              std::to_string(input) + "). Lower the cached tokens and retry.");
  }
  if (thinking > output) {
    throw RizurodezValueError("Thinking tokens (" + std::to_string(thinking) +
                              ") cannot be greater than output tokens (" + std::to_string(output) +
                              "). Lower the thinking tokens and retry.");
  }
  // Worked split: input 100, cached 30 and cache write 10 give 60 uncached; output 50 with
  // thinking 20 gives 30 response tokens. Both details then sum to their totals, so the TokenUsage
  // check passes.
  InputTokenDetails input_details(
      {.cache_write_tokens = cache_write, .cached_tokens = cached, .uncached_tokens = input - cached - cache_write});
  OutputTokenDetails output_details({.thinking_tokens = thinking, .response_tokens = output - thinking});
  return TokenUsage({.input_tokens = input,
                     .output_tokens = output,
                     .input_token_details = input_details,
                     .output_token_details = output_details});
}

TokenUsage TokenUsage::operator+(const TokenUsage& other) const {
  Options sum{.input_tokens = input_tokens + other.input_tokens, .output_tokens = output_tokens + other.output_tokens};
  // Details are kept only when both sides carry them; if either side lacks them, the sum has none,
  // because its share of the totals cannot be split. When both sides carry them, each side's
  // details already sum to its own totals, so the summed details sum to the summed totals and the
  // constructor check holds.
  if (input_token_details && other.input_token_details) {
    sum.input_token_details = *input_token_details + *other.input_token_details;
  }
  if (output_token_details && other.output_token_details) {
    sum.output_token_details = *output_token_details + *other.output_token_details;
  }
  return TokenUsage(sum);
}

std::string TokenUsage::to_string() const {
  // raw_field inserts each nested record's own text unquoted, and None when the details are
  // absent.
  return pystyle::ReprBuilder(kUsage)
      .field("input_tokens", input_tokens)
      .field("output_tokens", output_tokens)
      .raw_field("input_token_details", input_token_details ? input_token_details->to_string() : "None")
      .raw_field("output_token_details", output_token_details ? output_token_details->to_string() : "None")
      .str();
}

std::ostream& operator<<(std::ostream& out, const InputTokenDetails& details) { return out << details.to_string(); }
std::ostream& operator<<(std::ostream& out, const OutputTokenDetails& details) { return out << details.to_string(); }
std::ostream& operator<<(std::ostream& out, const TokenUsage& usage) { return out << usage.to_string(); }

void to_json(Json& j, const InputTokenDetails& details) {
  j = Json{{"cache_write_tokens", details.cache_write_tokens},
           {"cached_tokens", details.cached_tokens},
           {"uncached_tokens", details.uncached_tokens}};
}

void from_json(const Json& j, InputTokenDetails& details) {
  record_fields::require_object(j, kInputDetails, "__root__");
  details = InputTokenDetails({.cache_write_tokens = int_or_zero(j, kInputDetails, "cache_write_tokens"),
                               .cached_tokens = int_or_zero(j, kInputDetails, "cached_tokens"),
                               .uncached_tokens = int_or_zero(j, kInputDetails, "uncached_tokens")});
}

void to_json(Json& j, const OutputTokenDetails& details) {
  j = Json{{"thinking_tokens", details.thinking_tokens}, {"response_tokens", details.response_tokens}};
}

void from_json(const Json& j, OutputTokenDetails& details) {
  record_fields::require_object(j, kOutputDetails, "__root__");
  details = OutputTokenDetails({.thinking_tokens = int_or_zero(j, kOutputDetails, "thinking_tokens"),
                                .response_tokens = int_or_zero(j, kOutputDetails, "response_tokens")});
}

void to_json(Json& j, const TokenUsage& usage) {
  j = Json::object();
  j["input_tokens"] = usage.input_tokens;
  j["output_tokens"] = usage.output_tokens;
  // Absent details are written as null rather than left out; from_json reads null back as absent.
  j["input_token_details"] = usage.input_token_details ? Json(*usage.input_token_details) : Json(nullptr);
  j["output_token_details"] = usage.output_token_details ? Json(*usage.output_token_details) : Json(nullptr);
}

void from_json(const Json& j, TokenUsage& usage) {
  record_fields::require_object(j, kUsage, "__root__");
  TokenUsage::Options options{.input_tokens = int_or_zero(j, kUsage, "input_tokens"),
                              .output_tokens = int_or_zero(j, kUsage, "output_tokens")};
  // Null and absent both leave the details unset; get<InputTokenDetails>() runs the from_json
  // above, so missing detail counts default to zero there too.
  if (const Json* details = member(j, "input_token_details"); details && !details->is_null()) {
    options.input_token_details = details->get<InputTokenDetails>();
  }
  if (const Json* details = member(j, "output_token_details"); details && !details->is_null()) {
    options.output_token_details = details->get<OutputTokenDetails>();
  }
  // The totals default to zero when absent, so {"input_token_details": {"cached_tokens": 5}}
  // without input_tokens fails the sum check with RizurodezValueError, not ValidationError.
  usage = TokenUsage(options);
}

}  // namespace vorn_rizurodez::schema
