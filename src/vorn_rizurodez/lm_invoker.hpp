#pragma once
// The language-model invoker package: the provider invoker classes and the invoker
// factory. AnthropicLMInvoker, AzureOpenAILMInvoker, BedrockLMInvoker, GoogleLMInvoker,
// OpenAILMInvoker, XAILMInvoker, the Chat Completions family (OpenAIChatCompletionsLMInvoker,
// DeepSeekLMInvoker, OpenRouterLMInvoker, SeaLionLMInvoker, SnowflakeLMInvoker), the gateway
// invokers DatasaurLMInvoker and PortkeyLMInvoker, the framework invokers LangChainLMInvoker
// and LiteLLMLMInvoker, build_lm_invoker.
//
//   #include "vorn_rizurodez/lm_invoker.hpp"
//   auto invoker = vorn_rizurodez::lm_invoker::build_lm_invoker("openai/gpt-5-nano");
//
// BaseLMInvoker, which provider classes derive from, is not part of this face: include
// "vorn_rizurodez/lm_invoker/lm_invoker.hpp" for it.

#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/langchain_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/litellm_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/portkey_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/snowflake_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
