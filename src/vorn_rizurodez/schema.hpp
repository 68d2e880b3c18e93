#pragma once
// Modules concerning the schema of VORN Rizurodez modules: the one place from which
// application code and the rest of the package take the shared records, aliases and
// enumerations.
//
//   #include "vorn_rizurodez/schema.hpp"
//   using namespace vorn_rizurodez::schema;
//   auto id = ModelId::from_string("openai/gpt-5-nano");
//   auto message = Message::user("Hello");
//
// URL redaction (schema/_helper.hpp) and WebSearchKey are not part of these exports, and
// neither are the parsing helpers of single records; include their headers directly.

#include "vorn_rizurodez/schema/attachment.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/context_window.hpp"
#include "vorn_rizurodez/schema/credentials.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/lm_input.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "vorn_rizurodez/schema/otel.hpp"
#include "vorn_rizurodez/schema/skill.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"
#include "vorn_rizurodez/schema/token_usage.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"
#include "vorn_rizurodez/schema/tool_result.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

// Records of the model output, content policy and decision modules join the
// exports as their headers land in this package.
#if __has_include("vorn_rizurodez/schema/activity.hpp")
#include "vorn_rizurodez/schema/activity.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/attachment_store.hpp")
#include "vorn_rizurodez/schema/attachment_store.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/code_exec_result.hpp")
#include "vorn_rizurodez/schema/code_exec_result.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/content_policy.hpp")
#include "vorn_rizurodez/schema/content_policy.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/dm_input.hpp")
#include "vorn_rizurodez/schema/dm_input.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/dm_output.hpp")
#include "vorn_rizurodez/schema/dm_output.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/events.hpp")
#include "vorn_rizurodez/schema/events.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/formatter.hpp")
#include "vorn_rizurodez/schema/formatter.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/lm_output.hpp")
#include "vorn_rizurodez/schema/lm_output.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/mcp.hpp")
#include "vorn_rizurodez/schema/mcp.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/native_tool.hpp")
#include "vorn_rizurodez/schema/native_tool.hpp"
#endif
#if __has_include("vorn_rizurodez/schema/stream_buffer.hpp")
#include "vorn_rizurodez/schema/stream_buffer.hpp"
#endif
