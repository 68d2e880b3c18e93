/*
 * Defines this catalogue's single deprecated embedding constant, bound to its attribute and this
 * module's logger.
 */
#include "vorn_rizurodez/model/em/openai_em.hpp"

namespace vorn_rizurodez::model::em {

VORN_DEPRECATED_MODEL(OpenAIEM, TEXT_EMBEDDING_ADA_002, "vorn_rizurodez.model.em.openai_em",
                      superseded("text-embedding-ada-002", "text-embedding-3-small"));

}  // namespace vorn_rizurodez::model::em
