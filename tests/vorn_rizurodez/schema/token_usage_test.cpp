/*
 * Exercises TokenUsage, which holds input and output totals plus optional input and output
 * breakdowns. from_token_details checks the cache and thinking counts against their totals, then
 * derives the uncached and response counts. Construction checks that each present breakdown sums
 * to its total. Addition sums the totals and keeps a breakdown only where both operands carry one.
 * Text and JSON forms are also checked. Broken sums raise RizurodezValueError, while negative or
 * mistyped fields raise ValidationError.
 */
#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/token_usage.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezValueError;

// Runs fn and returns the message of the RizurodezValueError it throws, or a marker text if it
// returns normally; any other exception escapes and fails the test.
template <class Fn>
std::string value_error_message(Fn fn) {
  try {
    fn();
  } catch (const RizurodezValueError& error) {
    return error.message();
  }
  return "<no RizurodezValueError>";
}

TEST(TokenUsage, FromTokenDetailsDerivesUncachedAndResponseCounts) {
  // Uncached is input minus cached minus cache writes, 100 - 30 - 20 = 50, and response is output
  // minus thinking, 40 - 15 = 25.
  const auto usage = TokenUsage::from_token_details(
      {.input_tokens = 100, .output_tokens = 40, .cached_tokens = 30, .cache_write_tokens = 20, .thinking_tokens = 15});
  EXPECT_EQ(usage.input_token_details, InputTokenDetails({.cache_write_tokens = 20, .cached_tokens = 30, .uncached_tokens = 50}));
  EXPECT_EQ(usage.output_token_details, OutputTokenDetails({.thinking_tokens = 15, .response_tokens = 25}));

  // With every count zero, both breakdowns are still present and equal their default values; they
  // are not left absent.
  const auto empty = TokenUsage::from_token_details({});
  EXPECT_EQ(empty.input_token_details, InputTokenDetails());
  EXPECT_EQ(empty.output_token_details, OutputTokenDetails());

  // Cached plus cache writes may reach the input total exactly, leaving 10 - 6 - 4 = 0 uncached.
  const auto all_cached = TokenUsage::from_token_details({.input_tokens = 10, .cached_tokens = 6, .cache_write_tokens = 4});
  EXPECT_EQ(all_cached.input_token_details->uncached_tokens, 0);
}

TEST(TokenUsage, FromTokenDetailsRefusesCountsAboveTheirTotals) {
  struct Case {
    TokenUsage::TokenDetails details;
    std::string message;
  };
  // Each message quotes the values that broke the rule; with input_tokens -1 the cache rule fires
  // because 0 + 0 > -1.
  const Case cases[] = {
      {{.input_tokens = 10, .cached_tokens = 6, .cache_write_tokens = 5},
       "Cached tokens (6) plus cache write tokens (5) cannot be greater than input tokens (10). Lower the cached "
       "tokens and retry."},
      {{.output_tokens = 3, .thinking_tokens = 4},
       "Thinking tokens (4) cannot be greater than output tokens (3). Lower the thinking tokens and retry."},
      // Both fail: only the cache test reports.
      {{.input_tokens = 1, .output_tokens = 0, .cached_tokens = 2, .thinking_tokens = 1},
       "Cached tokens (2) plus cache write tokens (0) cannot be greater than input tokens (1). Lower the cached "
       "tokens and retry."},
      {{.input_tokens = -1},
       "Cached tokens (0) plus cache write tokens (0) cannot be greater than input tokens (-1). Lower the cached "
       "tokens and retry."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error_message([&] { TokenUsage::from_token_details(c.details); }), c.message);
  }
  // A negative count that passes the tests fails building its breakdown instead.
  EXPECT_THROW(TokenUsage::from_token_details({.input_tokens = 10, .cached_tokens = -5}), ValidationError);
}

TEST(TokenUsage, ConstructionChecksBoundsAndThatBreakdownsAddUp) {
  const std::string input_message =
      "Input token details must sum to input tokens. Make the input token details add up to the input tokens and "
      "retry.";
  const std::string output_message =
      "Output token details must sum to output tokens. Make the output token details add up to the output tokens and "
      "retry.";
  // An all-zero input breakdown sums to 0 against a total of 5, so construction refuses it.
  EXPECT_EQ(value_error_message([&] { TokenUsage({.input_tokens = 5, .input_token_details = InputTokenDetails()}); }),
            input_message);
  // Thinking 1 plus response 1 is 2, one short of the output total 3.
  EXPECT_EQ(value_error_message([&] {
              TokenUsage({.output_tokens = 3,
                          .output_token_details = OutputTokenDetails({.thinking_tokens = 1, .response_tokens = 1})});
            }),
            output_message);
  // When both breakdowns are wrong, the input check runs first and its message is the one
  // reported.
  EXPECT_EQ(value_error_message([&] {
              TokenUsage({.input_tokens = 5,
                          .output_tokens = 3,
                          .input_token_details = InputTokenDetails(),
                          .output_token_details = OutputTokenDetails()});
            }),
            input_message);
  // Zero totals with zero breakdowns add up, so counts left unset default to 0.
  EXPECT_NO_THROW(TokenUsage({.input_token_details = InputTokenDetails(), .output_token_details = OutputTokenDetails()}));

  // Negative counts fail field validation with ValidationError, both in the totals and inside
  // either breakdown type.
  EXPECT_THROW(TokenUsage({.input_tokens = -1}), ValidationError);
  EXPECT_THROW(OutputTokenDetails({.thinking_tokens = -1}), ValidationError);
  EXPECT_THROW(InputTokenDetails({.uncached_tokens = -3}), ValidationError);
}

TEST(TokenUsage, AdditionKeepsABreakdownOnlyWhereBothHaveOne) {
  const auto detailed = TokenUsage::from_token_details(
      {.input_tokens = 10, .output_tokens = 4, .cached_tokens = 2, .thinking_tokens = 1});
  const auto plain = TokenUsage({.input_tokens = 7, .output_tokens = 2});

  // detailed carries both breakdowns but plain has none, so the sum keeps only the totals 10 + 7
  // and 4 + 2.
  const auto mixed = detailed + plain;
  EXPECT_EQ(mixed.input_tokens, 17);
  EXPECT_EQ(mixed.output_tokens, 6);
  EXPECT_FALSE(mixed.input_token_details);
  EXPECT_FALSE(mixed.output_token_details);

  // Both operands carry breakdowns, so they add field by field: uncached 8 + 8 = 16 and response 3
  // + 3 = 6.
  const auto doubled = detailed + detailed;
  EXPECT_EQ(doubled.input_token_details, InputTokenDetails({.cached_tokens = 4, .uncached_tokens = 16}));
  EXPECT_EQ(doubled.output_token_details, OutputTokenDetails({.thinking_tokens = 2, .response_tokens = 6}));
  EXPECT_EQ(detailed.input_tokens, 10);  // operands are left unchanged

  // A default TokenUsage has no breakdowns, so accumulating into it drops them at the first step
  // and they never return.
  TokenUsage running;
  for (int i = 0; i < 3; ++i) running += detailed;
  EXPECT_EQ(running.input_tokens, 30);
  EXPECT_FALSE(running.input_token_details);

  // One side present: the other side's breakdown decides independently.
  const auto input_only = TokenUsage({.input_tokens = 1, .input_token_details = InputTokenDetails({.cached_tokens = 1})});
  // Input breakdowns exist on both sides and are summed, while output breakdowns are absent on
  // both, so each kind is decided separately.
  const auto both = input_only + TokenUsage({.input_tokens = 2, .input_token_details = InputTokenDetails({.uncached_tokens = 2})});
  EXPECT_EQ(both.input_token_details, InputTokenDetails({.cached_tokens = 1, .uncached_tokens = 2}));
  EXPECT_FALSE(both.output_token_details);
}

TEST(TokenUsage, SumOfABreakdownChangedAfterConstructionFailsTheInvariant) {
  // Editing the breakdown through the optional skips construction's check, leaving cached 5 plus
  // uncached 8 against a total of 10; the addition then throws the same error type as
  // construction.
  auto usage = TokenUsage::from_token_details({.input_tokens = 10, .cached_tokens = 2});
  usage.input_token_details->cached_tokens = 5;  // assignments are not checked
  EXPECT_THROW(usage + usage, RizurodezValueError);
}

TEST(TokenUsage, TextFormListsEveryFieldInOrder) {
  // Absent breakdowns print as None, and fields appear in a fixed order: the two totals first,
  // then the input and output breakdowns.
  EXPECT_EQ(TokenUsage().to_string(),
            "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, output_token_details=None)");
  EXPECT_EQ(TokenUsage({.input_tokens = 10, .output_tokens = 4}).to_string(),
            "TokenUsage(input_tokens=10, output_tokens=4, input_token_details=None, output_token_details=None)");
  const auto detailed = TokenUsage::from_token_details(
      {.input_tokens = 10, .output_tokens = 4, .cached_tokens = 2, .thinking_tokens = 1});
  EXPECT_EQ(detailed.to_string(),
            "TokenUsage(input_tokens=10, output_tokens=4, input_token_details=InputTokenDetails(cache_write_tokens=0, "
            "cached_tokens=2, uncached_tokens=8), output_token_details=OutputTokenDetails(thinking_tokens=1, "
            "response_tokens=3))");
  // Stream insertion writes exactly the to_string text.
  std::ostringstream text;
  text << detailed;
  EXPECT_EQ(text.str(), detailed.to_string());
}

TEST(TokenUsage, JsonRoundTripValidatesAsConstructionDoes) {
  const auto usage = TokenUsage::from_token_details({.input_tokens = 9, .output_tokens = 3, .cached_tokens = 4});
  // Converting to Json and back yields an equal value.
  const Json j = usage;
  EXPECT_EQ(j.get<TokenUsage>(), usage);
  // Unknown keys are ignored, and fractional or text counts fail field validation. A breakdown
  // that does not match its total fails with construction's RizurodezValueError.
  EXPECT_EQ(Json::parse(R"({"input_tokens": 2, "extra": true})").get<TokenUsage>(), TokenUsage({.input_tokens = 2}));
  EXPECT_THROW(Json::parse(R"({"input_tokens": 1.5})").get<TokenUsage>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"input_tokens": "many"})").get<TokenUsage>(), ValidationError);
  EXPECT_THROW(Json::parse(R"({"input_tokens": 3, "input_token_details": {"cached_tokens": 1}})").get<TokenUsage>(),
               RizurodezValueError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
