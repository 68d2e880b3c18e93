#pragma once
// One content of a message: text, a file, a tool call, a tool result or thinking.
//
//   MessageContent content = ToolResult{.id = "call_1", .output = "ok"};
//
// An attachment is held shared; a URLAttachment or an UploadedAttachment is an Attachment,
// so it fits wherever an Attachment does. The other aliases live in type_alias.hpp.

#include <memory>
#include <string>
#include <variant>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"
#include "vorn_rizurodez/schema/tool_result.hpp"

namespace vorn_rizurodez::schema {

using MessageContent = std::variant<std::string, std::shared_ptr<Attachment>, ToolCall, ToolResult, Thinking>;

}  // namespace vorn_rizurodez::schema
