#pragma once
// Extraction method modules for provider-specific error parsing: the strategy classes the
// package exports. The base strategy, the default tables and the strategies used only by
// the registry are included from their own headers.

#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"
