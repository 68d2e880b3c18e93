#pragma once
// Provider-specific error extractor modules: the registry map, its two lookups and the
// default extractor.
//
//   using namespace vorn_rizurodez::exceptions::error_extractor;
//   EXTRACTOR_MAP().get(ModelProvider::OPENAI);
//   CommonErrorExtractor extractor;

#include "vorn_rizurodez/exceptions/error_extractor/common_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
