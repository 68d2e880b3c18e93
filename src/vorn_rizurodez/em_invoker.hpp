#pragma once
// The embedding-model invoker package: the provider invoker classes and the invoker
// factory. BedrockEMInvoker, LangChainEMInvoker, SnowflakeEMInvoker, TwelveLabsEMInvoker,
// VLLMEMInvoker, build_em_invoker.
//
//   #include "vorn_rizurodez/em_invoker.hpp"
//   auto invoker = vorn_rizurodez::em_invoker::build_em_invoker("vllm/http://localhost:8000/v1:bge-m3");
//
// Programs link vr_em_invoker_factory.

#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/build_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/twelvelabs_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"
