#pragma once
// The helpers shared by the invokers: retry-after hints, payload sizes, base64 media
// detection, validation of platforms, trace attributes and URLs, and the OpenAI-family
// status, embedded-error and model-id path helpers; the loading of LangChain models by
// class path (link `vr_utils_langchain` to call it).

#include "vorn_rizurodez/utils/io_utils.hpp"
#include "vorn_rizurodez/utils/langchain.hpp"
#include "vorn_rizurodez/utils/openai.hpp"
#include "vorn_rizurodez/utils/retry_after.hpp"
#include "vorn_rizurodez/utils/size.hpp"
#include "vorn_rizurodez/utils/validation.hpp"
