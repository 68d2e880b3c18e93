// The conversation of the Bedrock invoker in the Converse request shape: the leading system
// text becomes the "system" entry, each message one {"role", "content"} map whose blocks are
// texts, tool uses, tool results and attachments as raw bytes.

#include <algorithm>
#include <array>
#include <cctype>

#include "pystyle/regex.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/bedrock.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using bedrock_schema::InputType;
using bedrock_schema::Key;
using exceptions::RizurodezValueError;
using schema::Message;

namespace bedrock_format_detail {

// One row of a lookup table: a lower-case MIME type or extension and the Converse format name it
// maps to.
struct FormatName {
  std::string_view from;  // a MIME type or an extension
  std::string_view format;
};

// The formats Converse takes for each kind of block.
constexpr std::array<std::string_view, 4> kImageFormats{"png", "jpeg", "gif", "webp"};
// A block kind's allowed formats; converse_format accepts only a name listed here and quotes the
// list, in this order, when it refuses.
constexpr std::array<std::string_view, 9> kDocumentFormats{"pdf", "csv", "doc", "docx", "xls",
                                                           "xlsx", "html", "txt", "md"};
constexpr std::array<std::string_view, 9> kVideoFormats{"mkv", "mov", "mp4", "webm", "flv",
                                                        "mpeg", "mpg", "wmv", "three_gp"};

// Several MIME types can share a format, e.g. "image/jpg" and "image/pjpeg" both give "jpeg";
// every entry is lower case, to match the lowered input.
constexpr std::array<FormatName, 26> kFormatOfMimeType{{
    {"image/png", "png"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpeg"},
    {"image/pjpeg", "jpeg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"application/pdf", "pdf"},
    {"text/csv", "csv"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"text/html", "html"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/x-markdown", "md"},
    {"video/x-matroska", "mkv"},
    {"video/quicktime", "mov"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/mpeg", "mpeg"},
    {"video/x-ms-wmv", "wmv"},
    {"video/3gpp", "three_gp"},
    {"application/csv", "csv"},
    {"application/xhtml+xml", "html"},
}};

// Extensions whose format name differs from them, for MIME types the table lacks.
constexpr std::array<FormatName, 6> kFormatOfExtension{{
    {"jpg", "jpeg"}, {"jpe", "jpeg"}, {"htm", "html"}, {"markdown", "md"}, {"3gp", "three_gp"}, {"text", "txt"},
}};

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& formats, std::string_view format) {
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// Joins with ", ": kImageFormats gives "png, jpeg, gif, webp".
template <std::size_t N>
std::string join(const std::array<std::string_view, N>& formats) {
  std::string out;
  for (auto format : formats) {
    if (!out.empty()) out += ", ";
    out += format;
  }
  return out;
}

// The Converse format of an attachment: from its MIME type, else from its extension, and
// only one the block kind takes.
std::string converse_format(const schema::Attachment& attachment, std::string_view kind) {
  const std::string mime_type = lowered(attachment.mime_type);
  std::string format;
  for (const auto& row : kFormatOfMimeType) {
    if (row.from == mime_type) format = row.format;
  }
  // The extension is tried only when the MIME type matched no row; an extension missing from
  // kFormatOfExtension is used as it stands. Example: MIME "application/octet-stream" with
  // extension "JPG" gives "jpg", then "jpeg".
  if (format.empty()) {
    format = lowered(attachment.extension);
    for (const auto& row : kFormatOfExtension) {
      if (row.from == format) format = row.format;
    }
  }
  // Any kind other than "image" or "video" is checked against the document formats.
  const bool accepted = kind == "image"   ? contains(kImageFormats, format)
                        : kind == "video" ? contains(kVideoFormats, format)
                                          : contains(kDocumentFormats, format);
  if (!accepted) {
    const std::string allowed = kind == "image"   ? join(kImageFormats)
                                : kind == "video" ? join(kVideoFormats)
                                                  : join(kDocumentFormats);
    throw RizurodezValueError("Unsupported " + std::string(kind) + " format for Bedrock: MIME type '" +
                              attachment.mime_type + "', extension '" + attachment.extension +
                              "'. Use one of these formats: " + allowed + " and retry.");
  }
  return format;
}

}  // namespace bedrock_format_detail

using namespace bedrock_format_detail;

const std::vector<std::pair<std::shared_ptr<const pystyle::Regex>, std::string>>& FILENAME_SANITIZATION_REGEX() {
  // Built once, on the first call. Order matters: disallowed characters become dashes first, the
  // dash runs this makes are then collapsed, and whitespace runs become one space last. Tracing
  // "my report (final).pdf": the parentheses and dot give "my report -final--pdf", and the dash
  // rule leaves "my report -final-pdf".
  static const std::vector<std::pair<std::shared_ptr<const pystyle::Regex>, std::string>> rules{
      {std::make_shared<const pystyle::Regex>(R"([^a-zA-Z0-9\s-])"), "-"},
      {std::make_shared<const pystyle::Regex>(R"(-+)"), "-"},
      {std::make_shared<const pystyle::Regex>(R"(\s+)"), " "},
  };
  return rules;
}

std::string sanitize_document_name(std::string_view filename) {
  std::string name(filename);
  // Each rule works on the previous rule's result.
  for (const auto& [pattern, replacement] : FILENAME_SANITIZATION_REGEX()) name = pattern->sub(replacement, name);
  return name;
}

std::pair<std::vector<Message>, Json> BedrockLMInvoker::_handle_system_message(std::vector<Message> messages) {
  // The system text goes to the config, not the message list; an absent or empty text leaves the
  // config an empty object, while a non-empty one becomes a one-element array of text blocks under
  // the system key.
  auto [to_send, system_text] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  if (system_text && !system_text->empty()) {
    Json block = Json::object();
    block[Key::TEXT] = *system_text;
    config[Key::SYSTEM] = Json::array({std::move(block)});
  }
  return {std::move(to_send), std::move(config)};
}

Json BedrockLMInvoker::_format_messages(const std::vector<Message>& messages) {
  Json formatted = Json::array();
  // The loop walks the list returned by _merge_adjacent_tool_result_messages, not the given one,
  // so entries follow that list rather than the given messages one for one.
  for (const auto& message : _merge_adjacent_tool_result_messages(messages)) {
    Json blocks = Json::array();
    for (const auto& content : message.contents) blocks.push_back(_parse_content(content));
    Json entry = Json::object();
    entry[Key::ROLE] = to_string(message.role);
    entry[Key::CONTENT] = std::move(blocks);
    formatted.push_back(std::move(entry));
  }
  return formatted;
}

Json BedrockLMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  const auto slash = content->mime_type.find('/');
  // The block kind is the MIME type's part before the slash; a MIME type without a slash gives an
  // empty kind and so a document block.
  const std::string kind = slash == std::string::npos ? std::string() : content->mime_type.substr(0, slash);
  // Only image and video prefixes give media blocks; anything else, such as "audio/wav", is sent
  // as a document and then fails converse_format unless its extension names a document format.
  const bool is_media = kind == to_string(schema::AttachmentType::IMAGE) || kind == to_string(schema::AttachmentType::VIDEO);
  const std::string block_key = is_media ? kind : std::string(to_string(schema::AttachmentType::DOCUMENT));
  Json body = Json::object();
  // converse_format throws before anything further is built when the block kind does not take the
  // format.
  body[Key::FORMAT] = converse_format(*content, block_key);
  // Raw bytes: nlohmann keeps them as a binary value, which the client writes as base64.
  Json source = Json::object();
  source[Key::BYTES] = Json::binary(std::vector<std::uint8_t>(content->data.begin(), content->data.end()));
  body[Key::SOURCE] = std::move(source);
  // Only documents carry a name, sanitized from the file name; image and video blocks have none.
  if (!is_media) body[Key::NAME] = sanitize_document_name(content->filename);
  Json block = Json::object();
  block[block_key] = std::move(body);
  return block;
}

Json BedrockLMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json use = Json::object();
  // The tool call's id, name and arguments go into the block unchanged; the arguments stay JSON as
  // given.
  use[Key::TOOL_USE_ID] = content.id;
  use[Key::NAME] = content.name;
  use[Key::INPUT] = content.args;
  Json block = Json::object();
  block[InputType::TOOL_USE] = std::move(use);
  return block;
}

Json BedrockLMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  Json text = Json::object();
  // The output becomes the only text block of the result's content list, keyed by the id of the
  // call it answers.
  text[Key::TEXT] = content.output;
  Json result = Json::object();
  result[Key::TOOL_USE_ID] = content.id;
  result[Key::CONTENT] = Json::array({std::move(text)});
  Json block = Json::object();
  block[InputType::TOOL_RESULT] = std::move(result);
  return block;
}

// kwargs is ignored: every text becomes a bare text block.
Json BedrockLMInvoker::_parse_text(const std::string& content, const Json& /*kwargs*/) {
  Json block = Json::object();
  block[InputType::TEXT] = content;
  return block;
}

}  // namespace vorn_rizurodez::lm_invoker
