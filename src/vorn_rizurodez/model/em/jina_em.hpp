#pragma once
// The embedding-model names of Jina, as its interface takes them.
//
//   auto invoker = JinaEMInvoker::create({.model_name = std::string(JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::em {

struct JinaEM {
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_SMALL = "jina-embeddings-v5-text-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_NANO = "jina-embeddings-v5-text-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_SMALL = "jina-embeddings-v5-omni-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_NANO = "jina-embeddings-v5-omni-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V4 = "jina-embeddings-v4";
  static const Deprecated JINA_EMBEDDINGS_V3;
  static const Deprecated JINA_EMBEDDINGS_V2_BASE_EN;
  static const Deprecated JINA_EMBEDDINGS_V2_BASE_CODE;
  static constexpr std::string_view JINA_CLIP_V2 = "jina-clip-v2";
  static const Deprecated JINA_CLIP_V1;
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_1_5B = "jina-code-embeddings-1.5b";
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_0_5B = "jina-code-embeddings-0.5b";
  static constexpr std::string_view JINA_COLBERT_V2 = "jina-colbert-v2";
  static const Deprecated JINA_COLBERT_V1_EN;
};

}  // namespace vorn_rizurodez::model::em
