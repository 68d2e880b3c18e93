#pragma once
// Provides custom exception classes, error handling and parsing utilities.
//
// The package's errors (the whole tree), the invoker error translator and the two lookups
// of the error-extractor registry:
//
//   #include "vorn_rizurodez/exceptions.hpp"
//   using namespace vorn_rizurodez::exceptions;
//   throw RizurodezValueError("Requests cannot be empty. Provide at least one request and retry.");
//   InvokerErrorTranslator translator(ModelProvider::OPENAI, "OpenAILMInvoker");
//   auto extractor = (*get_error_extractor(ModelProvider::OPENAI))();
//
// The registry map itself, CommonErrorExtractor and the extractor factory are reached
// through "vorn_rizurodez/exceptions/error_extractor.hpp" and their own headers.

#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::exceptions {

using error_extractor::get_all_provider_extractors;
using error_extractor::get_error_extractor;

}  // namespace vorn_rizurodez::exceptions
