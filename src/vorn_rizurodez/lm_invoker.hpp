#pragma once
// The language-model invoker package: the provider invoker classes and the invoker
// factory. AnthropicLMInvoker, AzureOpenAILMInvoker, GoogleLMInvoker, OpenAILMInvoker,
// build_lm_invoker.
//
//   #include "vorn_rizurodez/lm_invoker.hpp"
//   auto invoker = vorn_rizurodez::lm_invoker::build_lm_invoker("openai/gpt-5-nano");
//
// BaseLMInvoker, which provider classes derive from, is not part of this face: include
// "vorn_rizurodez/lm_invoker/lm_invoker.hpp" for it.

#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
