#pragma once
// The request-processing package: processors that join a prompt builder and an invoker,
// the one-call factory, and the base for components that run a language model.
// `FallbackLMRequestProcessor` is reached through its own header,
// "vorn_rizurodez/request_processor/lm_request_processor.hpp" (included here as well).

#include "vorn_rizurodez/request_processor/build_lm_request_processor.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"
#include "vorn_rizurodez/request_processor/uses_lm_mixin.hpp"
