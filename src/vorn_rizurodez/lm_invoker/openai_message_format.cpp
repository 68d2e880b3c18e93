// The conversation of the OpenAI Responses invoker in the interface's request shape: the
// leading system text becomes "instructions", each message becomes one message item or a
// run of top-level function-call, function-call-output and reasoning items.

#include <algorithm>
#include <utility>

#include "pystyle/json.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezValueError;
using openai_schema::InputType;
using openai_schema::Key;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;

namespace {

// The family of a "family/subtype" MIME type; anything else is refused.
std::string mime_family(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw RizurodezValueError("Invalid attachment MIME type: '" + mime_type +
                              "'. Use a MIME type of the form type/subtype and retry.");
  }
  return mime_type.substr(0, slash);
}

// The caller's OpenAI options of an attachment, merged first so the fixed keys win.
Json openai_options(const schema::Attachment& attachment) {
  const auto found = attachment.provider_config.find(schema::ModelProvider::OPENAI);
  if (found == attachment.provider_config.end() || !found->second.is_object()) return Json::object();
  return found->second;
}

// An object of two members with different keys, made with one allocation for both: inserting
// them one by one grows the object and copies the first key.
template <class First, class Second>
Json object_of_two(std::string_view first_key, First&& first, std::string_view second_key, Second&& second) {
  Json object(Json::value_t::object);
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(2);
  members.emplace_back(first_key, std::forward<First>(first));
  members.emplace_back(second_key, std::forward<Second>(second));
  return object;
}

bool is_item_content(const MessageContent& content) {
  return std::holds_alternative<schema::ToolCall>(content) || std::holds_alternative<schema::ToolResult>(content) ||
         std::holds_alternative<schema::Thinking>(content);
}

}  // namespace

std::pair<std::vector<Message>, Json> OpenAILMInvoker::_handle_system_message(std::vector<Message> messages) {
  auto [to_send, instruction] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  if (instruction && !instruction->empty()) config[Key::INSTRUCTIONS] = *instruction;
  return {std::move(to_send), std::move(config)};
}

Json OpenAILMInvoker::_format_messages(const std::vector<Message>& messages) {
  // Empty containers are made from their kind: `Json::array()` goes through an initializer list.
  Json input(Json::value_t::array);
  for (const auto& message : messages) {
    Json kwargs(Json::value_t::object);
    kwargs.get_ref<Json::object_t&>().emplace_back("role", to_string(message.role));
    // Replayed tool calls, tool results and thinking stand as items of their own: the
    // interface takes no such object inside a message's content. Text and attachments
    // around them form message items, so the order of the conversation is kept.
    Json parts(Json::value_t::array);
    auto flush_parts = [&] {
      if (parts.empty()) return;
      input.push_back(object_of_two(Key::ROLE, to_string(message.role), Key::CONTENT, std::move(parts)));
      parts = Json(Json::value_t::array);
    };
    for (const auto& content : message.contents) {
      Json parsed = _parse_content(content, kwargs);
      if (is_item_content(content)) {
        flush_parts();
        input.push_back(std::move(parsed));
      } else {
        parts.push_back(std::move(parsed));
      }
    }
    flush_parts();
  }
  return input;
}

Json OpenAILMInvoker::_parse_text(const std::string& content, const Json& kwargs) {
  bool is_assistant = false;
  if (kwargs.is_object()) {
    // A role that is text is compared in place; `value` decides (and refuses) any other.
    const auto role = kwargs.find("role");
    is_assistant = role != kwargs.end() && role->is_string()
                       ? role->get_ref<const std::string&>() == to_string(MessageRole::ASSISTANT)
                       : kwargs.value("role", std::string()) == to_string(MessageRole::ASSISTANT);
  }
  return object_of_two(Key::TYPE, is_assistant ? InputType::OUTPUT_TEXT : InputType::INPUT_TEXT, Key::TEXT, content);
}

Json OpenAILMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json item = Json::object();
  item[Key::TYPE] = InputType::FUNCTION_CALL;
  item[Key::CALL_ID] = content.id;
  item[Key::NAME] = content.name;
  // The arguments travel as JSON text in the host's own form.
  item[Key::ARGUMENTS] = pystyle::dumps(content.args.is_null() ? Json::object() : content.args);
  return item;
}

Json OpenAILMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  Json item = Json::object();
  item[Key::TYPE] = InputType::FUNCTION_CALL_OUTPUT;
  item[Key::CALL_ID] = content.id;
  item[Key::OUTPUT] = content.output;
  return item;
}

Json OpenAILMInvoker::_parse_thinking(const schema::Thinking& content) {
  Json summary = Json::object();
  summary[Key::TEXT] = content.thinking;
  summary[Key::TYPE] = InputType::SUMMARY_TEXT;
  Json item = Json::object();
  item[Key::TYPE] = InputType::REASONING;
  item[Key::ID] = content.id;
  item[Key::SUMMARY] = Json::array({std::move(summary)});
  return item;
}

Json OpenAILMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(content.get())) {
    Json part = Json::object();
    part[Key::TYPE] = InputType::INPUT_FILE;
    part[Key::FILE_ID] = uploaded->id;
    return part;
  }
  const std::string family = mime_family(content->mime_type);
  const std::string data_url = content->to_data_url();
  Json part = openai_options(*content);
  if (family == to_string(schema::AttachmentType::IMAGE)) {
    part[Key::TYPE] = InputType::INPUT_IMAGE;
    part[Key::IMAGE_URL] = data_url;
    return part;
  }
  part[Key::TYPE] = InputType::INPUT_FILE;
  part[Key::FILE_DATA] = data_url;
  part[Key::FILENAME] = content->filename;
  return part;
}

Json OpenAILMInvoker::_parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) {
  const std::string family = mime_family(content->mime_type);
  const std::string url = content->url.value_or("");
  if (is_document_mime_type(family)) {
    Json part = openai_options(*content);
    part[Key::TYPE] = InputType::INPUT_FILE;
    part[Key::FILE_URL] = url;
    return part;
  }
  Json part = Json::object();
  part[Key::DETAIL] = InputType::AUTO;
  const Json options = openai_options(*content);
  for (const auto& [key, value] : options.items()) part[key] = value;
  part[Key::TYPE] = InputType::INPUT_IMAGE;
  part[Key::IMAGE_URL] = url;
  return part;
}

}  // namespace vorn_rizurodez::lm_invoker
