#pragma once
// The attachment kinds: a file with its bytes, a file at an external URL, and a file
// already uploaded to a provider; their constants and context configuration
// (`AttachmentContextConfig`, `ContextField`, `ContextPlacement`, and the core layer's
// `ContextConfig` they build on).

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/constants.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
