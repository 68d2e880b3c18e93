#pragma once
// Mixin classes for LM invokers: StreamingBufferMixin.

#include "vorn_rizurodez/lm_invoker/mixin/streaming_buffer_mixin.hpp"
