/*
 * Defines the two deprecated embedding constants of this catalogue. Each reason names a successor
 * that the header also lists as a live constant.
 */
#include "vorn_rizurodez/model/em/voyage_em.hpp"

namespace vorn_rizurodez::model::em {

VORN_DEPRECATED_MODEL(VoyageEM, VOYAGE_CONTEXT_3, "vorn_rizurodez.model.em.voyage_em",
                      superseded("voyage-context-3", "voyage-context-4"));
VORN_DEPRECATED_MODEL(VoyageEM, VOYAGE_CODE_2, "vorn_rizurodez.model.em.voyage_em",
                      superseded("voyage-code-2", "voyage-code-3"));

}  // namespace vorn_rizurodez::model::em
