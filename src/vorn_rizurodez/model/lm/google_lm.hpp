#pragma once
// The language-model names of Google, as its interface takes them.
//
//   auto invoker = GoogleLMInvoker::create({.model_name = std::string(GoogleLM::GEMINI_3_6_FLASH)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::lm {

struct GoogleLM {
  static constexpr std::string_view GEMINI_3_7_FLASH = "gemini-3.7-flash";
  static constexpr std::string_view GEMINI_3_6_FLASH = "gemini-3.6-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_CYBER = "gemini-3.5-flash-cyber";
  static constexpr std::string_view GEMINI_3_5_FLASH = "gemini-3.5-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_LITE = "gemini-3.5-flash-lite";
  static constexpr std::string_view GEMINI_3_1_PRO = "gemini-3.1-pro-preview";
  static constexpr std::string_view GEMINI_3_1_FLASH_IMAGE = "gemini-3.1-flash-image-preview";
  static const Deprecated GEMINI_3_1_FLASH_LITE;
  static constexpr std::string_view GEMINI_3_PRO_IMAGE = "gemini-3-pro-image-preview";
  static const Deprecated GEMINI_3_FLASH;
};

}  // namespace vorn_rizurodez::model::lm
