#pragma once
// The embedding-model names of Voyage, as its interface takes them.
//
//   auto invoker = VoyageEMInvoker::create({.model_name = std::string(VoyageEM::VOYAGE_4_LITE)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::em {

struct VoyageEM {
  static constexpr std::string_view VOYAGE_4_LARGE = "voyage-4-large";
  static constexpr std::string_view VOYAGE_4 = "voyage-4";
  static constexpr std::string_view VOYAGE_4_LITE = "voyage-4-lite";
  static constexpr std::string_view VOYAGE_4_NANO = "voyage-4-nano";
  static constexpr std::string_view VOYAGE_CONTEXT_4 = "voyage-context-4";
  static constexpr std::string_view VOYAGE_MULTIMODAL_3_5 = "voyage-multimodal-3.5";
  static constexpr std::string_view VOYAGE_CODE_4 = "voyage-code-4";
  static constexpr std::string_view VOYAGE_CODE_3 = "voyage-code-3";
  static const Deprecated VOYAGE_CONTEXT_3;
  static const Deprecated VOYAGE_CODE_2;
  static constexpr std::string_view VOYAGE_FINANCE_2 = "voyage-finance-2";
  static constexpr std::string_view VOYAGE_LAW_2 = "voyage-law-2";
};

}  // namespace vorn_rizurodez::model::em
