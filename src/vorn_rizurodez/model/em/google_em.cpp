/*
 * Defines the deprecated embedding constants of this catalogue, each bound to its attribute and
 * this module's logger, with a reason naming the model that replaces it.
 */
#include "vorn_rizurodez/model/em/google_em.hpp"

namespace vorn_rizurodez::model::em {

// This entry and GEMINI_EMBEDDING_2_PREVIEW read as one model name, but each warns once on its
// own, since warnings are keyed by qualified name.
VORN_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2, "vorn_rizurodez.model.em.google_em",
                      superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
VORN_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2_PREVIEW, "vorn_rizurodez.model.em.google_em",
                      superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
VORN_DEPRECATED_MODEL(GoogleEM, TEXT_EMBEDDING_005, "vorn_rizurodez.model.em.google_em",
                      superseded("text-embedding-005", "gemini-embedding-001"));
VORN_DEPRECATED_MODEL(GoogleEM, TEXT_MULTILINGUAL_EMBEDDING_002, "vorn_rizurodez.model.em.google_em",
                      superseded("text-multilingual-embedding-002", "gemini-embedding-001"));

}  // namespace vorn_rizurodez::model::em
