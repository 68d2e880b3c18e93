#pragma once
// The language-model names of xAI, as its interface takes them.
//
//   auto invoker = XAILMInvoker::create({.model_name = std::string(XAILM::GROK_4_6)});
//
// Retired or superseded models stay under their old names as `Deprecated` entries: they
// read as the model name and warn once per process.

#include <string_view>

#include "vorn_rizurodez/model/deprecated.hpp"

namespace vorn_rizurodez::model::lm {

struct XAILM {
  static constexpr std::string_view GROK_4_6 = "grok-4.6";
  static constexpr std::string_view GROK_4_5 = "grok-4.5";
  static constexpr std::string_view GROK_4_3 = "grok-4.3";
  static constexpr std::string_view GROK_BUILD_0_1 = "grok-build-0.1";
  static const Deprecated GROK_IMAGINE_IMAGE_PRO_IMAGE;
  static constexpr std::string_view GROK_IMAGINE_IMAGE = "grok-imagine-image";
  static constexpr std::string_view GROK_IMAGINE_VIDEO = "grok-imagine-video";
  static constexpr std::string_view GROK_4_20_REASONING = "grok-4.20-0309-reasoning";
  static constexpr std::string_view GROK_4_20_NON_REASONING = "grok-4.20-0309-non-reasoning";
  static constexpr std::string_view GROK_4_20_MULTI_AGENT = "grok-4.20-multi-agent-0309";
  static const Deprecated GROK_4_1_FAST_REASONING;
  static const Deprecated GROK_4_1_FAST_NON_REASONING;
  static const Deprecated GROK_4_FAST_REASONING;
  static const Deprecated GROK_4_FAST_NON_REASONING;
  static const Deprecated GROK_4_0709;
};

}  // namespace vorn_rizurodez::model::lm
