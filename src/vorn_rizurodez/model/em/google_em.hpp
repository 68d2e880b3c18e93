#pragma once
// The embedding-model names of Google, as its interface takes them.
//
//   auto invoker = GoogleEMInvoker::create({.model_name = std::string(GoogleEM::GEMINI_EMBEDDING_001)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::em {

struct GoogleEM {
  static constexpr std::string_view GEMINI_EMBEDDING_001 = "gemini-embedding-001";
  static const Deprecated GEMINI_EMBEDDING_2;
  static const Deprecated GEMINI_EMBEDDING_2_PREVIEW;
  static const Deprecated TEXT_EMBEDDING_005;
  static const Deprecated TEXT_MULTILINGUAL_EMBEDDING_002;
};

}  // namespace vorn_rizurodez::model::em
