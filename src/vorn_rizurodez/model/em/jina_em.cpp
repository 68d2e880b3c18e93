/*
 * Defines the deprecated embedding constants of this catalogue, each bound to its attribute and
 * this module's logger, with a reason naming its successor.
 */
#include "vorn_rizurodez/model/em/jina_em.hpp"

namespace vorn_rizurodez::model::em {

// The replacement is the JINA_EMBEDDINGS_V5_TEXT_SMALL constant itself, so the reason text of this
// entry and the next two follows any change to that constant.
VORN_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V3, "vorn_rizurodez.model.em.jina_em",
                      superseded("jina-embeddings-v3", JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL));
VORN_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_EN, "vorn_rizurodez.model.em.jina_em",
                      superseded("jina-embeddings-v2-base-en", JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL));
VORN_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_CODE, "vorn_rizurodez.model.em.jina_em",
                      superseded("jina-embeddings-v2-base-code", JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL));
// Here and below the successors are written as literals, not through JINA_CLIP_V2 or
// JINA_COLBERT_V2.
VORN_DEPRECATED_MODEL(JinaEM, JINA_CLIP_V1, "vorn_rizurodez.model.em.jina_em",
                      superseded("jina-clip-v1", "jina-clip-v2"));
VORN_DEPRECATED_MODEL(JinaEM, JINA_COLBERT_V1_EN, "vorn_rizurodez.model.em.jina_em",
                      superseded("jina-colbert-v1-en", "jina-colbert-v2"));

}  // namespace vorn_rizurodez::model::em
