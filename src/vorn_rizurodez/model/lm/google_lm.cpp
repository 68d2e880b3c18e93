/*
 * Defines the two deprecated language-model constants. Each holds a preview model name that its
 * constant name omits, and each reason names a live successor.
 */
#include "vorn_rizurodez/model/lm/google_lm.hpp"

namespace vorn_rizurodez::model::lm {

VORN_DEPRECATED_MODEL(GoogleLM, GEMINI_3_1_FLASH_LITE, "vorn_rizurodez.model.lm.google_lm",
                      superseded("gemini-3.1-flash-lite-preview", "gemini-3.5-flash-lite"));
VORN_DEPRECATED_MODEL(GoogleLM, GEMINI_3_FLASH, "vorn_rizurodez.model.lm.google_lm",
                      superseded("gemini-3-flash-preview", "gemini-3.5-flash"));

}  // namespace vorn_rizurodez::model::lm
