#pragma once
// The embedding-model names of TwelveLabs, as its interface takes them.
//
//   auto invoker = TwelveLabsEMInvoker::create({.model_name = std::string(TwelveLabsEM::MARENGO_3_0)});

#include <string_view>

namespace vorn_rizurodez::model::em {

struct TwelveLabsEM {
  static constexpr std::string_view MARENGO_3_0 = "marengo3.0";
};

}  // namespace vorn_rizurodez::model::em
