/*
 * Checks that record_token_usage stores counts that add up as a TokenUsage on the LMOutput, with
 * input and output breakdowns worked out from them. It also checks what happens when the counts do
 * not add up. In that case any earlier usage is cleared, the output is marked invalid with a
 * non-empty reason, other metadata stays, and exactly one warning naming the model and the reason
 * is logged. A LogCapture made per call collects the warnings, so they can be counted for that
 * call alone.
 */
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"

#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

using vorn_rizurodez::lm_invoker::record_token_usage;
using vorn_rizurodez::lm_invoker::usage_marked_invalid;
using vorn_rizurodez::schema::LMOutput;
using Details = vorn_rizurodez::schema::TokenUsage::TokenDetails;

// Uncached input is the input less the cached tokens: 100 - 30 = 70. With no thinking tokens
// given, the response count equals all 20 output tokens.
TEST(TokenUsageRecord, ValidCountsAreRecordedWithTheirBreakdowns) {
  vorn_test::LogCapture logs;
  LMOutput output;
  record_token_usage(output, {.input_tokens = 100, .output_tokens = 20, .cached_tokens = 30},
                     *vorn_core::LoggerManager().get_logger("usage-test"), "openai/gpt");
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 70);
  EXPECT_EQ(output.token_usage->output_token_details->response_tokens, 20);
  EXPECT_FALSE(usage_marked_invalid(output));
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());
}

TEST(TokenUsageRecord, CountsThatDoNotAddUpMarkTheOutputAndWarnOnce) {
  // Each case has counts that cannot add up. In the first, 80 cached plus 30 cache-write tokens
  // come to 110, more than the 100 input tokens. In the second, 21 thinking tokens exceed the 20
  // output tokens. The third has a negative input count.
  const Details cases[] = {
      {.input_tokens = 100, .output_tokens = 20, .cached_tokens = 80, .cache_write_tokens = 30},
      {.input_tokens = 10, .output_tokens = 20, .thinking_tokens = 21},
      {.input_tokens = -1, .output_tokens = 0},
  };
  for (const Details& details : cases) {
    // A fresh capture per case, so the single warning expected is counted for this call only and
    // not carried over from the previous case.
    vorn_test::LogCapture logs;
    LMOutput output;
    output.token_usage.emplace();  // an earlier chunk's usage is cleared
    output.metadata["provider"] = "kept";
    record_token_usage(output, details, *vorn_core::LoggerManager().get_logger("usage-test"), "openai/gpt");
    EXPECT_FALSE(output.token_usage.has_value());
    EXPECT_TRUE(usage_marked_invalid(output));
    EXPECT_EQ(output.metadata["provider"], "kept");
    // The reason text is only required to be non-empty here; its exact wording is checked through
    // the warning, which must embed it between the fixed prefix and suffix.
    const std::string reason = output.metadata.value("vorn.usage.invalid_reason", std::string());
    EXPECT_FALSE(reason.empty());
    const auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Invalid token usage from 'openai/gpt': " + reason +
                               "; returning the response without usage analytics.");
  }
}

}  // namespace
