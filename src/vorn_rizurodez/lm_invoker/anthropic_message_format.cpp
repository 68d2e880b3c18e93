// The conversation of the Anthropic invoker in the Messages request shape: the leading system
// text becomes the top-level "system", each message one record of content blocks.

#include "pystyle/base64.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using anthropic_schema::InputType;
using anthropic_schema::Key;
using anthropic_schema::OutputType;
using exceptions::RizurodezValueError;
using schema::Message;
using schema::MessageRole;

namespace {

// "image" for the image family, "document" for every other; the MIME type must have
// exactly two parts.
std::string_view anthropic_attachment_kind(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw RizurodezValueError("Invalid attachment MIME type: '" + mime_type +
                              "'. Use a MIME type of the form type/subtype and retry.");
  }
  if (std::string_view(mime_type).substr(0, slash) == to_string(schema::AttachmentType::IMAGE)) {
    return to_string(schema::AttachmentType::IMAGE);
  }
  return to_string(schema::AttachmentType::DOCUMENT);
}

// Only a thinking of one of the two Anthropic kinds has a block form; others (another
// provider's, or one made by hand) are left out of the request.
bool has_anthropic_thinking_type(const schema::Thinking& thinking) {
  return thinking.type == OutputType::THINKING || thinking.type == OutputType::REDACTED_THINKING;
}

}  // namespace

std::pair<std::vector<Message>, Json> AnthropicLMInvoker::_handle_system_message(std::vector<Message> messages) {
  auto [to_send, system] = _separate_system_message(std::move(messages));
  // The interface takes the system prompt only as the top-level field: a system message
  // later in the conversation has no place to go.
  for (const auto& message : to_send) {
    if (message.role == MessageRole::SYSTEM) {
      throw RizurodezValueError(
          "A system message is only supported as the first message. Move the system message to the start of the "
          "conversation and retry.");
    }
  }
  Json config = Json::object();
  if (system && !system->empty()) config[Key::SYSTEM] = *system;
  return {std::move(to_send), std::move(config)};
}

Json AnthropicLMInvoker::_format_messages(const std::vector<Message>& messages) {
  Json records = Json::array();
  for (const auto& message : messages) {
    Json blocks = Json::array();
    for (const auto& content : message.contents) {
      if (const auto* thinking = std::get_if<schema::Thinking>(&content);
          thinking != nullptr && !has_anthropic_thinking_type(*thinking)) {
        continue;
      }
      blocks.push_back(_parse_content(content));
    }
    Json record = Json::object();
    record[Key::ROLE] = to_string(message.role);
    record[Key::CONTENT] = std::move(blocks);
    records.push_back(std::move(record));
  }
  return records;
}

Json AnthropicLMInvoker::_parse_text(const std::string& content, const Json&) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TEXT;
  block[Key::TEXT] = content;
  return block;
}

Json AnthropicLMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  const std::string_view kind = anthropic_attachment_kind(content->mime_type);
  Json source = Json::object();
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(content.get())) {
    source[Key::TYPE] = InputType::FILE;
    source[Key::FILE_ID] = uploaded->id;
  } else {
    source[Key::TYPE] = InputType::BASE64;
    source[Key::MEDIA_TYPE] = content->mime_type;
    source[Key::DATA] = pystyle::b64encode(content->data);
  }
  Json block = Json::object();
  block[Key::TYPE] = kind;
  block[Key::SOURCE] = std::move(source);
  return block;
}

Json AnthropicLMInvoker::_parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) {
  const std::string_view kind = anthropic_attachment_kind(content->mime_type);
  Json source = Json::object();
  source[Key::TYPE] = InputType::URL;
  source[Key::URL] = content->url.value_or("");
  Json block = Json::object();
  block[Key::TYPE] = kind;
  block[Key::SOURCE] = std::move(source);
  return block;
}

Json AnthropicLMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TOOL_USE;
  block[Key::ID] = content.id;
  block[Key::NAME] = content.name;
  block[Key::INPUT] = content.args;
  return block;
}

Json AnthropicLMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TOOL_RESULT;
  block[Key::TOOL_USE_ID] = content.id;
  block[Key::CONTENT] = content.output;
  return block;
}

Json AnthropicLMInvoker::_parse_thinking(const schema::Thinking& content) {
  Json block = Json::object();
  if (content.type == OutputType::REDACTED_THINKING) {
    block[Key::TYPE] = InputType::REDACTED_THINKING;
    block[Key::DATA] = content.data;
    return block;
  }
  block[Key::TYPE] = InputType::THINKING;
  block[Key::THINKING] = content.thinking;
  block[Key::SIGNATURE] = content.data;
  return block;
}

}  // namespace vorn_rizurodez::lm_invoker
