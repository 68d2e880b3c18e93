// The schema umbrella header gives every shared record, alias and enumeration under its
// own name.
#include <type_traits>

#include "vorn_rizurodez/schema.hpp"

namespace {

namespace schema = vorn_rizurodez::schema;

// sizeof of an incomplete type does not compile, so the fold proves each listed type is fully
// defined once the umbrella header is included.
template <class... T>
constexpr bool all_complete = ((sizeof(T) > 0) && ...);

// This covers the records and aliases; one missing or only forward-declared name fails the build
// instead of a test.
static_assert(all_complete<schema::Attachment, schema::URLAttachment, schema::UploadedAttachment,
                           schema::AutoUploadConfig, schema::ClientConfig, schema::PromptSelectionConfig,
                           schema::ThinkingConfig, schema::TruncationConfig, schema::ContextWindow, schema::OAuthCredentials, schema::Message,
                           schema::ModelId, schema::OTelProvider, schema::Skill, schema::Thinking,
                           schema::InputTokenDetails, schema::OutputTokenDetails, schema::TokenUsage, schema::ToolCall,
                           schema::ToolResult, schema::LMInput, schema::MessageContent, schema::EMContent,
                           schema::ResponseSchema, schema::Vector, schema::DMValue, schema::LMTool>);
// Each enumeration must be reachable under its own name in the schema namespace and must be a real
// enum type.
static_assert(std::is_enum_v<schema::ActivityType> && std::is_enum_v<schema::AttachmentType> &&
              std::is_enum_v<schema::BatchStatus> && std::is_enum_v<schema::ClientLifecycle> &&
              std::is_enum_v<schema::DMQuestionType> && std::is_enum_v<schema::InputTransformerType> &&
              std::is_enum_v<schema::JinjaEnvType> && std::is_enum_v<schema::LMOutputType> &&
              std::is_enum_v<schema::MessageRole> && std::is_enum_v<schema::NativeToolType> &&
              std::is_enum_v<schema::OperationType> && std::is_enum_v<schema::OutputTransformerType> &&
              std::is_enum_v<schema::TruncateSide> && std::is_enum_v<schema::ValidationOutputMode> &&
              std::is_enum_v<schema::VectorFuserType> && std::is_enum_v<schema::ModelProvider>);

}  // namespace
