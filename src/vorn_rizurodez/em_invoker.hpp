#pragma once
// The embedding-model invoker package: the provider invoker classes and the invoker
// factory. AzureOpenAIEMInvoker, BedrockEMInvoker, CohereEMInvoker, GoogleEMInvoker,
// HuggingFaceEMInvoker, JinaEMInvoker, LangChainEMInvoker, OpenAIEMInvoker,
// SnowflakeEMInvoker, TwelveLabsEMInvoker, VLLMEMInvoker, VoyageEMInvoker, build_em_invoker.
//
//   #include "vorn_rizurodez/em_invoker.hpp"
//   auto invoker = vorn_rizurodez::em_invoker::build_em_invoker("vllm/http://localhost:8000/v1:bge-m3");
//
// Programs link vr_em_invoker_factory.

#include "vorn_rizurodez/em_invoker/azure_openai_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/build_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/cohere_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/google_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/huggingface_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/jina_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/openai_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/twelvelabs_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/voyage_em_invoker.hpp"
