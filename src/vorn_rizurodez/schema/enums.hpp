#pragma once
// The closed vocabularies the package shares, each a string enumeration whose member
// compares equal to its value text and prints as it.
//
//   using pystyle::enum_traits;
//   enum_traits<BatchStatus>::from_value("canceling");   // BatchStatus::CANCELING
//   pystyle::enum_from_value<TruncateSide>("right");      // throws std::invalid_argument
//   enum_traits<AttachmentType>::from_name("AUDIO");      // AttachmentType::AUDIO
//   to_string(TruncateSide::LEFT);                        // "LEFT"
//   InputTransformerType::IDENTITY == "identity";         // true
//
// Every value is the lower-case member name, except in TruncateSide, whose values are the
// upper-case names themselves. The provider enumeration lives in model_provider.hpp.

#include "pystyle/enumeration.hpp"

namespace vorn_rizurodez::schema {

// Defines valid attachment types.
VORN_STRING_ENUM(AttachmentType, (AUDIO, "audio"), (DOCUMENT, "document"), (IMAGE, "image"),
                 (VIDEO, "video"))

// Defines the status of a batch job.
VORN_STRING_ENUM(BatchStatus, (IN_PROGRESS, "in_progress"), (FINISHED, "finished"), (FAILED, "failed"),
                 (CANCELING, "canceling"), (EXPIRED, "expired"), (UNKNOWN, "unknown"))

// Defines valid types for native tools.
VORN_STRING_ENUM(NativeToolType, (CODE_INTERPRETER, "code_interpreter"), (DATA_STORE, "data_store"),
                 (IMAGE_GENERATION, "image_generation"), (MCP_CONNECTOR, "mcp_connector"),
                 (MCP_SERVER, "mcp_server"), (SKILL, "skill"), (WEB_SEARCH, "web_search"))

// Defines valid types for language model outputs.
VORN_STRING_ENUM(LMOutputType, (TEXT, "text"), (STRUCTURED, "structured"), (ATTACHMENT, "attachment"),
                 (TOOL_CALL, "tool_call"), (THINKING, "thinking"), (CITATION, "citation"),
                 (CODE_EXEC_RESULT, "code_exec_result"), (MCP_CALL, "mcp_call"))

// Defines valid decision model question and answer types. NOUL is a true/false question
// (after the Bernoulli distribution), CHOICE one answered by a label, SCORE one answered
// on an ordered rubric.
VORN_STRING_ENUM(DMQuestionType, (NOUL, "noul"), (CHOICE, "choice"), (SCORE, "score"))

// Defines valid types for input transformers.
VORN_STRING_ENUM(InputTransformerType, (FILTER_EMPTY, "filter_empty"), (IDENTITY, "identity"))

// Defines valid types for output transformers.
VORN_STRING_ENUM(OutputTransformerType, (EVENT_FILTER, "event_filter"), (IDENTITY, "identity"),
                 (JSON, "json"), (THINK_TAG, "think_tag"), (VALIDATION, "validation"))

// Defines valid modes for validation output transformers.
VORN_STRING_ENUM(ValidationOutputMode, (ALL, "all"), (ANY, "any"))

// Defines valid operation types.
VORN_STRING_ENUM(OperationType, (BATCH, "batch"), (DATA_STORE, "data_store"), (FILE, "file"),
                 (SKILL, "skill"))

// Defines valid activity types.
VORN_STRING_ENUM(ActivityType, (FIND_IN_PAGE, "find_in_page"), (MCP_CALL, "mcp_call"),
                 (MCP_LIST_TOOLS, "mcp_list_tools"), (OPEN_PAGE, "open_page"), (SEARCH, "search"),
                 (WEB_SEARCH, "web_search"))

// Defines valid message roles.
VORN_STRING_ENUM(MessageRole, (SYSTEM, "system"), (USER, "user"), (ASSISTANT, "assistant"))

// Defines valid types for vector fusers.
VORN_STRING_ENUM(VectorFuserType, (AVERAGE, "average"), (SUM, "sum"))

// Enumeration for truncation sides. RIGHT keeps the beginning of a text and cuts its end;
// LEFT keeps the end.
VORN_STRING_ENUM(TruncateSide, (RIGHT, "RIGHT"), (LEFT, "LEFT"))

// Enumeration for Jinja environment types.
VORN_STRING_ENUM(JinjaEnvType, (JINJA_DEFAULT, "jinja_default"), (RESTRICTED, "restricted"))

// Defines valid web search keys.
VORN_STRING_ENUM(WebSearchKey, (PATTERN, "pattern"), (QUERY, "query"), (SOURCES, "sources"),
                 (TYPE, "type"), (URL, "url"))

// Defines the lifecycle of an invoker's underlying provider client. EPHEMERAL makes and
// closes a client per operation; PERSISTENT reuses one until its resources are released.
VORN_STRING_ENUM(ClientLifecycle, (EPHEMERAL, "ephemeral"), (PERSISTENT, "persistent"))

}  // namespace vorn_rizurodez::schema
