/*
 * Defines the deprecated language-model constants of this catalogue, each bound to its attribute
 * and to this module's logger.
 */
#include "vorn_rizurodez/model/lm/xai_lm.hpp"

namespace vorn_rizurodez::model::lm {

// The constant name ends in an extra _IMAGE that its model name does not have.
VORN_DEPRECATED_MODEL(XAILM, GROK_IMAGINE_IMAGE_PRO_IMAGE, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-imagine-image-pro", "grok-imagine-image"));
// The replacement is free text naming two models, not a constant, so the reason reads "Superseded
// by grok-4.5 / grok-4.6.". The four entries after this one share the same reason.
VORN_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_REASONING, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-4-1-fast-reasoning", "grok-4.5 / grok-4.6"));
VORN_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_NON_REASONING, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-4-1-fast-non-reasoning", "grok-4.5 / grok-4.6"));
VORN_DEPRECATED_MODEL(XAILM, GROK_4_FAST_REASONING, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-4-fast-reasoning", "grok-4.5 / grok-4.6"));
VORN_DEPRECATED_MODEL(XAILM, GROK_4_FAST_NON_REASONING, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-4-fast-non-reasoning", "grok-4.5 / grok-4.6"));
VORN_DEPRECATED_MODEL(XAILM, GROK_4_0709, "vorn_rizurodez.model.lm.xai_lm",
                      superseded("grok-4-0709", "grok-4.5 / grok-4.6"));

}  // namespace vorn_rizurodez::model::lm
