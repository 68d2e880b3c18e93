#pragma once
// Custom classes that extend the LangChain interface's embeddings: the adapter that serves
// any embedding invoker as LangChain embeddings.

#include "vorn_rizurodez/em_invoker/langchain/em_invoker_embeddings.hpp"
