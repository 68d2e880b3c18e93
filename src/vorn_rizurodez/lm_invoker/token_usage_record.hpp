// Token usage of a provider reply, recorded on an output without failing a good answer.
//
//   if (!usage_marked_invalid(output)) {
//     record_token_usage(output, {.input_tokens = 100, .output_tokens = 20}, _logger(), model_id());
//   }
#pragma once

#include <string_view>

#include "vorn_rizurodez/schema/token_usage.hpp"

namespace vorn_core {
class Logger;
}
namespace vorn_rizurodez::schema {
class LMOutput;
}

namespace vorn_rizurodez::lm_invoker {

// Whether an earlier reply of this output (a chunk of the same stream) had usage that did
// not add up; later chunks then leave the usage alone.
bool usage_marked_invalid(const schema::LMOutput& output);

// Sets `output.token_usage` from the provider's counts. Counts that do not add up (cache
// reads above the input, thinking above the output, a negative count: any value-kind
// error) leave the answer intact: the usage is cleared, the output's metadata gets
// "vorn.usage.status" "invalid" and "vorn.usage.invalid_reason" (the error's text), and
// `logger` warns "Invalid token usage from '<model id>': <reason>; returning the response
// without usage analytics.". Errors of any other kind pass through.
void record_token_usage(schema::LMOutput& output, const schema::TokenUsage::TokenDetails& details,
                        const vorn_core::Logger& logger, std::string_view model_id);

}  // namespace vorn_rizurodez::lm_invoker
