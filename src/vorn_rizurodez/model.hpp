#pragma once
// Defines the model names constants: one catalogue class per provider, whose entries are
// the model names its invoker takes (deprecated entries read the same and warn once).
//
//   #include "vorn_rizurodez/model.hpp"
//   using vorn_rizurodez::model::OpenAILM;
//   auto invoker = build_lm_invoker("openai/" + std::string(OpenAILM::GPT_5_6));

#include "vorn_rizurodez/model/em/cohere_em.hpp"
#include "vorn_rizurodez/model/em/google_em.hpp"
#include "vorn_rizurodez/model/em/jina_em.hpp"
#include "vorn_rizurodez/model/em/openai_em.hpp"
#include "vorn_rizurodez/model/em/twelvelabs_em.hpp"
#include "vorn_rizurodez/model/em/voyage_em.hpp"
#include "vorn_rizurodez/model/lm/anthropic_lm.hpp"
#include "vorn_rizurodez/model/lm/deepseek_lm.hpp"
#include "vorn_rizurodez/model/lm/google_lm.hpp"
#include "vorn_rizurodez/model/lm/openai_lm.hpp"
#include "vorn_rizurodez/model/lm/sea_lion_lm.hpp"
#include "vorn_rizurodez/model/lm/xai_lm.hpp"

namespace vorn_rizurodez::model {

using lm::AnthropicLM;
using em::CohereEM;
using lm::DeepSeekLM;
using em::GoogleEM;
using lm::GoogleLM;
using em::JinaEM;
using em::OpenAIEM;
using lm::OpenAILM;
using lm::SeaLionLM;
using em::TwelveLabsEM;
using em::VoyageEM;
using lm::XAILM;

}  // namespace vorn_rizurodez::model
