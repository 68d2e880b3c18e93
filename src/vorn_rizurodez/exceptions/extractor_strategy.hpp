#pragma once
// Extraction method modules for provider-specific error parsing: the strategy classes the
// package exports. The base strategy, the default tables and the strategies used only by
// the registry (Jina, OpenRouter) are included from their own headers.

#include "vorn_rizurodez/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/voyage_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/xai_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/zivurovo_strategy.hpp"
