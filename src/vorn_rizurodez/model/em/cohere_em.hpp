#pragma once
// The embedding-model names of Cohere, as its interface takes them.
//
//   auto invoker = CohereEMInvoker::create({.model_name = std::string(CohereEM::EMBED_V4_0)});

#include <string_view>

namespace vorn_rizurodez::model::em {

struct CohereEM {
  static constexpr std::string_view EMBED_V4_0 = "embed-v4.0";
  static constexpr std::string_view EMBED_ENGLISH_V3_0 = "embed-english-v3.0";
  static constexpr std::string_view EMBED_ENGLISH_LIGHT_V3_0 = "embed-english-light-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_V3_0 = "embed-multilingual-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_LIGHT_V3_0 = "embed-multilingual-light-v3.0";
};

}  // namespace vorn_rizurodez::model::em
