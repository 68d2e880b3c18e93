#pragma once
// Handles interactions with language and embedding models. The package root offers the
// language-model component templates; every other name comes from its own package header
// (vorn_rizurodez/lm_invoker.hpp, vorn_rizurodez/schema.hpp, ...).
//
//   #include "vorn_rizurodez.hpp"
//   auto component = vorn_rizurodez::LMComponent::from_config<vorn_rizurodez::GenericLMComponent>("openai/gpt-5-nano");
//
// Programs link vr_component.

#include "vorn_rizurodez/component/generic_lm_component.hpp"
#include "vorn_rizurodez/component/lm_component.hpp"

namespace vorn_rizurodez {

using component::GenericLMComponent;
using component::LMComponent;

}  // namespace vorn_rizurodez
