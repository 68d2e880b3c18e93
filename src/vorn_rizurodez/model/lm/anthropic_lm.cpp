/*
 * Defines the retired language-model constants. Each reason is built from a retirement day by
 * `Deprecated::retired`, and each constant is bound to this module's logger.
 */
#include "vorn_rizurodez/model/lm/anthropic_lm.hpp"

namespace vorn_rizurodez::model::lm {

VORN_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4_1, "vorn_rizurodez.model.lm.anthropic_lm",
                      retired("claude-opus-4-1", std::chrono::year(2026) / 8 / 1));
// CLAUDE_OPUS_4 and CLAUDE_SONNET_4 hold names ending in "-0", which the constant names leave out.
VORN_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4, "vorn_rizurodez.model.lm.anthropic_lm",
                      retired("claude-opus-4-0", std::chrono::year(2026) / 6 / 15));
VORN_DEPRECATED_MODEL(AnthropicLM, CLAUDE_SONNET_4, "vorn_rizurodez.model.lm.anthropic_lm",
                      retired("claude-sonnet-4-0", std::chrono::year(2026) / 6 / 15));

}  // namespace vorn_rizurodez::model::lm
