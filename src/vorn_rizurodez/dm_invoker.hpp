#pragma once
// [BETA] Modules concerning the decision model invokers used in Gen AI applications.
//
//   #include "vorn_rizurodez/dm_invoker.hpp"
//   auto invoker = vorn_rizurodez::dm_invoker::OpenAIDMInvoker::create({.model_name = "dm-1"});
//
// The package header offers the provider invokers: OpenAIDMInvoker (target
// vr_dm_invoker_openai), ZivuRovoDMInvoker (vr_dm_invoker_zivurovo), OpenRouterDMInvoker
// (vr_dm_invoker_openrouter), PerplexityDMInvoker (vr_dm_invoker_perplexity) and
// VozAdaDMInvoker (vr_dm_invoker_vozada); a program links the targets of the invokers it
// uses. The base class, for invokers of one's own, is in
// "vorn_rizurodez/dm_invoker/dm_invoker.hpp" and is not part of the package header; each
// provider's key tables are in "vorn_rizurodez/dm_invoker/schema/<provider>.hpp", which
// only that provider's invoker includes.

#include "vorn_rizurodez/dm_invoker/openai_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/openrouter_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/perplexity_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/vozada_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/zivurovo_dm_invoker.hpp"
