#pragma once
// The helpers shared by the invokers: retry-after hints, payload sizes, base64 media
// detection, and validation of platforms, trace attributes and URLs.

#include "vorn_rizurodez/utils/io_utils.hpp"
#include "vorn_rizurodez/utils/retry_after.hpp"
#include "vorn_rizurodez/utils/size.hpp"
#include "vorn_rizurodez/utils/validation.hpp"
