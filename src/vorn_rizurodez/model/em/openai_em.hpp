#pragma once
// The embedding-model names of OpenAI, as its interface takes them.
//
//   auto invoker = OpenAIEMInvoker::create({.model_name = std::string(OpenAIEM::TEXT_EMBEDDING_3_SMALL)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::em {

struct OpenAIEM {
  static constexpr std::string_view TEXT_EMBEDDING_3_SMALL = "text-embedding-3-small";
  static constexpr std::string_view TEXT_EMBEDDING_3_LARGE = "text-embedding-3-large";
  static const Deprecated TEXT_EMBEDDING_ADA_002;
};

}  // namespace vorn_rizurodez::model::em
