// The request side of the Chat Completions family: the built-in request fragment (tools, the
// strict JSON-schema response format, thinking settings) and the conversation as message
// records.
#include <string>
#include <variant>

#include "pystyle/json.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using openai_chat_completions_schema::InputType;
using openai_chat_completions_schema::Key;
using schema::Message;
using schema::MessageRole;

namespace chat_request_detail {

// The interface requires a format name; a schema without a title gets this one.
constexpr std::string_view kDefaultResponseSchemaName = "response_schema";

// The family of a "family/subtype" MIME type; anything else is refused.
std::string chat_mime_family(const std::string& mime_type) {
  // Exactly one slash is required: "image/png" gives "image", while "png" or "a/b/c" raises.
  // "/png" passes with an empty family and later falls through to the file branch.
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw exceptions::RizurodezValueError("Invalid attachment MIME type: '" + mime_type +
                                          "'. Use a MIME type of the form type/subtype and retry.");
  }
  return mime_type.substr(0, slash);
}

// Whether a JSON-schema "type" entry (a name or a list of names) names one of `names`.
bool type_names_any(const Json& type, std::initializer_list<std::string_view> names) {
  // The match is exact and case-sensitive.
  auto is_named = [&names](const Json& value) {
    if (!value.is_string()) return false;
    for (std::string_view name : names) {
      if (value.get_ref<const std::string&>() == name) return true;
    }
    return false;
  };
  // A list type such as ["string", "null"] matches when any entry names one of the given types.
  if (type.is_array()) {
    for (const auto& entry : type) {
      if (is_named(entry)) return true;
    }
    return false;
  }
  return is_named(type);
}

// Whether the property, or one alternative of its "anyOf"/"oneOf", has a type of `names`.
bool declares_type(const Json& prop, std::initializer_list<std::string_view> names) {
  // Only the property's own type and the direct alternatives of anyOf and oneOf are consulted.
  // Deeper nesting, allOf and $ref are not.
  if (!prop.is_object()) return false;
  if (const auto type = prop.find(Key::TYPE); type != prop.end() && type_names_any(*type, names)) return true;
  for (std::string_view union_key : {Key::ANY_OF, Key::ONE_OF}) {
    const auto alternatives = prop.find(union_key);
    if (alternatives == prop.end() || !alternatives->is_array()) continue;
    for (const auto& alternative : *alternatives) {
      if (!alternative.is_object()) continue;
      if (const auto type = alternative.find(Key::TYPE); type != alternative.end() && type_names_any(*type, names)) {
        return true;
      }
    }
  }
  return false;
}

// The texts under `target` of the parts, joined in order by a line break.
std::string join_parts(const Json& parts, std::string_view target) {
  // Parts lacking the key, or holding a non-string or empty text, are skipped without adding a
  // separator. For example, "a", "", "b" gives "a\nb".
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    const auto found = part.find(target);
    // Every part is looked up with find, so each part is expected to be an object.
    if (found == part.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) continue;
    if (!first) joined += "\n";
    joined += found->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

}  // namespace chat_request_detail

// ---------------------------------------------------------------------------------------
// The built-in request fragment

void OpenAIChatCompletionsLMInvoker::_build_config() {
  // Built apart and assigned whole, so a failing build leaves the previous fragment.
  Json config = Json::object();
  // With no tools, the tools key is left out entirely.
  Json formatted_tools = Json::array();
  for (const auto& tool : tools()) formatted_tools.push_back(_format_tool(tool));
  if (!formatted_tools.empty()) config[Key::TOOLS] = std::move(formatted_tools);
  // An absent schema, or an empty object schema, sends no response_format.
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty())) {
    config[Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema());
  }
  if (thinking().enabled) {
    if (thinking().kwargs.is_object()) {
      // The kwargs are copied at the top level after tools and response_format, so a key with the
      // same name replaces them. The effort is set after the kwargs and replaces any
      // reasoning_effort given there.
      for (const auto& [key, value] : thinking().kwargs.items()) config[key] = value;
    }
    if (thinking().effort) config[Key::REASONING_EFFORT] = *thinking().effort;
  }
  mutable_builtin_config() = std::move(config);
}

Json OpenAIChatCompletionsLMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  Json function = Json::object();
  function[Key::NAME] = tool.name;
  // A tool without a description sends an explicit null.
  function[Key::DESCRIPTION] = tool.description ? Json(*tool.description) : Json(nullptr);
  // The tool's input schema is sent unchanged, unlike the response schema.
  function[Key::PARAMETERS] = tool.input_schema;
  Json entry = Json::object();
  entry[Key::TYPE] = InputType::FUNCTION;
  entry[Key::FUNCTION] = std::move(function);
  return entry;
}

Json OpenAIChatCompletionsLMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) const {
  // A copy: the invoker's (and the caller's) schema is never rewritten.
  Json strict = response_schema;
  if (const auto defs = strict.find(Key::DEFS); defs != strict.end() && defs->is_object()) {
    // Every definition is passed through the optional-field handler before the root schema is.
    for (auto& [name, definition] : defs->items()) definition = _handle_json_schema_optional_field(std::move(definition));
  }
  strict = _handle_json_schema_optional_field(std::move(strict));
  const auto title = strict.find(Key::TITLE);
  // The name comes from the schema's title only when that title is a string; otherwise the default
  // name is used.
  Json name = title != strict.end() && title->is_string() ? *title : Json(chat_request_detail::kDefaultResponseSchemaName);
  Json json_schema = Json::object();
  json_schema[Key::NAME] = std::move(name);
  // Strict mode is always on for the response format.
  json_schema[Key::STRICT] = true;
  json_schema[Key::SCHEMA] = std::move(strict);
  Json format = Json::object();
  format[Key::TYPE] = InputType::JSON_SCHEMA;
  format[Key::JSON_SCHEMA] = std::move(json_schema);
  return format;
}

bool OpenAIChatCompletionsLMInvoker::_is_string_typed(const Json& prop) {
  return chat_request_detail::declares_type(prop, {InputType::STRING});
}

bool OpenAIChatCompletionsLMInvoker::_is_structure_typed(const Json& prop) {
  // String wins over structure: a type of ["string", "object"] counts as string. The argument
  // normalisation on the reply side then leaves such an argument as text.
  return !_is_string_typed(prop) && chat_request_detail::declares_type(prop, {InputType::OBJECT, InputType::ARRAY});
}

// ---------------------------------------------------------------------------------------
// Messages

Json OpenAIChatCompletionsLMInvoker::_format_messages(const std::vector<Message>& messages) {
  // One message can expand into several records, all appended in order.
  Json formatted = Json::array();
  for (const auto& message : messages) {
    Json records = _format_message(message);
    for (auto& record : records) formatted.push_back(std::move(record));
  }
  return formatted;
}

Json OpenAIChatCompletionsLMInvoker::_format_message(const Message& message) {
  const std::string role(to_string(message.role));
  // Every content parser receives these kwargs, which carry the role.
  const Json kwargs = Json{{"role", role}};
  Json records = Json::array();
  Json record = Json::object();
  record[Key::ROLE] = role;
  record[Key::CONTENT] = Json::array();
  record[Key::TOOL_CALLS] = Json::array();
  record[Key::REASONING_CONTENT] = Json::array();
  bool has_tool_results = false;
  bool has_other_contents = false;
  for (const auto& content : message.contents) {
    // Each content is parsed before its kind is checked, so a bad attachment raises even when it
    // sits among tool results.
    Json parsed = _parse_content(content, kwargs);
    if (std::holds_alternative<schema::ToolResult>(content)) {
      // Each result answers its own call: one tool message per result, in order.
      records.push_back(std::move(parsed));
      has_tool_results = true;
      continue;
    }
    has_other_contents = true;
    if (std::holds_alternative<schema::ToolCall>(content)) {
      record[Key::TOOL_CALLS].push_back(std::move(parsed));
    } else if (std::holds_alternative<schema::Thinking>(content)) {
      record[Key::REASONING_CONTENT].push_back(std::move(parsed));
    } else {
      record[Key::CONTENT].push_back(std::move(parsed));
    }
  }
  // Only for the assistant do content and reasoning become strings. Other roles keep content as a
  // list of parts.
  if (message.role == MessageRole::ASSISTANT) {
    // Every text and every thinking of the message is kept, joined in order.
    record[Key::CONTENT] = chat_request_detail::join_parts(record[Key::CONTENT], Key::TEXT);
    record[Key::REASONING_CONTENT] = chat_request_detail::join_parts(record[Key::REASONING_CONTENT], Key::REASONING);
  }
  const Json& reasoning = record[Key::REASONING_CONTENT];
  // Reasoning is removed whether it is left as an empty list or as an empty joined string.
  if (reasoning.empty() || (reasoning.is_string() && reasoning.get_ref<const std::string&>().empty())) {
    record.erase(std::string(Key::REASONING_CONTENT));
  }
  // Empty tool_calls are removed, but content stays even when empty.
  if (record[Key::TOOL_CALLS].empty()) record.erase(std::string(Key::TOOL_CALLS));
  // The tool messages come first: they must follow the assistant message that made the calls.
  if (!has_tool_results || has_other_contents) records.push_back(std::move(record));
  return records;
}

// The kwargs are not used for text.
Json OpenAIChatCompletionsLMInvoker::_parse_text(const std::string& content, const Json&) {
  Json part = Json::object();
  part[Key::TYPE] = InputType::TEXT;
  part[Key::TEXT] = content;
  return part;
}

Json OpenAIChatCompletionsLMInvoker::_parse_thinking(const schema::Thinking& content) {
  Json part = Json::object();
  part[Key::TYPE] = InputType::REASONING;
  part[Key::REASONING] = content.thinking;
  return part;
}

Json OpenAIChatCompletionsLMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json function = Json::object();
  function[Key::NAME] = content.name;
  // The arguments travel as JSON text in the host's own form (", " and ": ", ASCII only).
  function[Key::ARGUMENTS] = pystyle::dumps(content.args.is_null() ? Json::object() : content.args);
  Json call = Json::object();
  call[Key::ID] = content.id;
  call[Key::TYPE] = InputType::FUNCTION;
  call[Key::FUNCTION] = std::move(function);
  return call;
}

Json OpenAIChatCompletionsLMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  Json message = Json::object();
  message[Key::ROLE] = InputType::TOOL;
  message[Key::TOOL_CALL_ID] = content.id;
  message[Key::CONTENT] = content.output;
  return message;
}

Json OpenAIChatCompletionsLMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  // The MIME type is checked before the data URL is built, so a bad type raises first.
  const std::string family = chat_request_detail::chat_mime_family(content->mime_type);
  const std::string data_url = content->to_data_url();
  Json part = Json::object();
  if (family == to_string(schema::AttachmentType::IMAGE)) {
    part[Key::TYPE] = InputType::IMAGE_URL;
    part[Key::IMAGE_URL] = Json{{Key::URL, data_url}};
  } else if (family == to_string(schema::AttachmentType::VIDEO)) {
    part[Key::TYPE] = InputType::VIDEO_URL;
    part[Key::VIDEO_URL] = Json{{Key::URL, data_url}};
  } else if (family == to_string(schema::AttachmentType::AUDIO)) {
    part[Key::TYPE] = InputType::INPUT_AUDIO;
    // Audio sends bare base64 with the attachment's extension as the format, not a data URL.
    part[Key::INPUT_AUDIO] = Json{{Key::DATA, content->to_base64()}, {Key::FORMAT, content->extension}};
  } else {
    part[Key::TYPE] = InputType::FILE;
    // Any other family, such as application, is sent as a file with its data URL and filename.
    part[Key::FILE] = Json{{Key::FILE_DATA, data_url}, {Key::FILENAME, content->filename}};
  }
  return part;
}

Json OpenAIChatCompletionsLMInvoker::_parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) {
  const std::string family = chat_request_detail::chat_mime_family(content->mime_type);
  // A missing URL is sent as "".
  const std::string url = content->url.value_or("");
  Json part = Json::object();
  // Only video is distinguished here. Any other family, audio included, goes out as an image URL.
  if (family == to_string(schema::AttachmentType::VIDEO)) {
    part[Key::TYPE] = InputType::VIDEO_URL;
    part[Key::VIDEO_URL] = Json{{Key::URL, url}};
  } else {
    part[Key::TYPE] = InputType::IMAGE_URL;
    part[Key::IMAGE_URL] = Json{{Key::URL, url}};
  }
  return part;
}

}  // namespace vorn_rizurodez::lm_invoker
