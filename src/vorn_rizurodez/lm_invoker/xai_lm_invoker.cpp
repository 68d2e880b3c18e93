// The xAI invoker: construction and client parameters, the fixed request fragment, and
// the conversation in the REST chat shape.
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_operations.hpp"

#include <stdexcept>
#include <utility>

#include "provider_clients/xai/xai_client.hpp"
#include "pystyle/json.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/xai.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezValueError;
using schema::Message;
using schema::MessageRole;
using schema::NativeToolType;
using xai_schema::InputType;
using xai_schema::Key;
using namespace xai_lm_invoker;
using xai_schema::SearchType;

namespace xai_setup_detail {

// The invoker takes no client configuration. Images and documents are accepted both inline and by
// URL. Three native tool types are listed.
InvokerTraits xai_traits() {
  InvokerTraits traits;
  traits.class_name = "XAILMInvoker";
  traits.supports_client_config = false;
  traits.supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT};
  traits.supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT};
  traits.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::IMAGE_GENERATION,
                                   NativeToolType::WEB_SEARCH};
  return traits;
}

bool is_image_kind(const std::string& mime_type) {
  // Compares the text before the first slash with the image type's name: "image/png" gives
  // "image". A type without a slash is compared as a whole.
  return mime_type.substr(0, mime_type.find('/')) == to_string(schema::AttachmentType::IMAGE);
}

// JSON text in the standard encoder's default form (", " and ": ", non-ASCII escaped).
std::string xai_json_text(const Json& value) { return pystyle::dumps(value); }

// Only a plain JSON argument passes. Every other kind becomes null, and the caller still writes
// its key with that null.
Json native_arg_json(const schema::NativeToolArg& arg) {
  if (const auto* json = std::get_if<Json>(&arg)) return *json;
  // Records and credentials have no place in an xAI server-side tool.
  return nullptr;
}

}  // namespace xai_setup_detail

using namespace xai_setup_detail;

// ---------------------------------------------------------------------------------------
// Construction

namespace xai_setup_detail {

// The image flag must stand before the core's construction builds the fragment.
schema::ModelId xai_model_id(const std::string& model_name) {
  return schema::ModelId{.provider = schema::ModelProvider::XAI, .name = model_name};
}

}  // namespace xai_setup_detail

XAILMInvoker::XAILMInvoker(ConstructionKey, Options options)
    : BaseLMInvoker(xai_model_id(options.model_name), xai_traits(), invoker_options(options)),
      mixin::StreamingBufferMixin(thinking()) {
  // Any model whose name contains the image generation substring turns this flag on, and
  // `_build_config` reads it later.
  image_generation_ = options.model_name.find(IMAGE_GENERATION_MODEL_SUBSTRING) != std::string::npos;
  // A copy: the caller's map never receives the key, time limit or channel options.
  if (options.model_kwargs && options.model_kwargs->is_object()) {
    // A `model_kwargs` of null or absent starts the parameters empty. Any other non-object is
    // refused with a type error.
    client_params_ = *options.model_kwargs;
  } else if (options.model_kwargs && !options.model_kwargs->is_null()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client parameters and retry.");
  }
  // The time limit comes from the retry configuration, or the invoker default. It overwrites any
  // `timeout` given in `model_kwargs`, and `channel_options` below is overwritten the same way.
  client_params_[Key::TIMEOUT] = retry_config().timeout.value_or(INVOKER_DEFAULT_TIMEOUT);
  client_params_[Key::CHANNEL_OPTIONS] =
      Json::array({Json::array({GRPC_ENABLE_RETRIES_KEY, INVOKER_PROPAGATED_MAX_RETRIES})});
  // An empty or absent key writes nothing, so an `api_key` inside `model_kwargs` stays in force.
  if (options.api_key && !options.api_key->empty()) client_params_["api_key"] = *options.api_key;
  // Parsing the parameters once here makes a bad entry fail at construction, not at the first
  // request. The parse error is rethrown as a value error.
  try {
    (void)provider_clients::xai::XAIClientOptions::from_client_params(client_params_);
  } catch (const std::invalid_argument& error) {
    throw RizurodezValueError(std::string("Invalid client parameters: ") + error.what() +
                              ". Fix `model_kwargs` and retry.");
  }
}

// The file operations object is not copied; the copy builds its own on first use. The streaming
// mixin is rebuilt from the copied thinking settings.
XAILMInvoker::XAILMInvoker(const XAILMInvoker& other)
    : BaseLMInvoker(other),
      mixin::StreamingBufferMixin(thinking()),
      image_generation_(other.image_generation_),
      client_params_(other.client_params_),
      tool_names_(other.tool_names_) {}

XAILMInvoker::~XAILMInvoker() = default;

operations::FileOperations& XAILMInvoker::file() {
  // Created on the first call; later calls return the same object.
  if (!xai_file_) xai_file_ = std::make_unique<XAIFileOperations>(*this);
  return *xai_file_;
}

std::shared_ptr<XAILMInvoker> XAILMInvoker::create(Options options) {
  // The image flag is read by the fragment build that `initialize` runs; the constructor
  // sets it before that.
  auto invoker = std::make_shared<XAILMInvoker>(ConstructionKey{}, std::move(options));
  // `_build_config` reads the image flag during initialization, and the constructor has already
  // set it by this point.
  invoker->initialize();
  return invoker;
}

std::shared_ptr<BaseLMInvoker> XAILMInvoker::_shallow_copy() const {
  // The copy takes the client parameters and tool names but starts without file operations.
  return std::shared_ptr<XAILMInvoker>(new XAILMInvoker(*this));
}

// Each call parses the stored parameters again and returns a client the caller owns and must
// close.
std::unique_ptr<provider_clients::xai::AsyncClient> XAILMInvoker::make_client() const {
  return std::make_unique<provider_clients::xai::AsyncClient>(
      provider_clients::xai::XAIClientOptions::from_client_params(client_params_));
}

// Never returns; every path throws a runtime error carrying the invoker's class name.
void XAILMInvoker::raise_garbled(std::string_view problem) const {
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The model provider returned a malformed response: " + std::string(problem) + ".",
      .class_name = class_name()});
}

// ---------------------------------------------------------------------------------------
// Request configuration

void XAILMInvoker::set_tools(std::vector<schema::LMTool> new_tools) {
  // Snapshots both tool lists, so a set that the base refuses can be rolled back to the tools that
  // last built.
  std::vector<schema::LMTool> previous;
  for (const auto& tool : tools()) previous.emplace_back(tool);
  for (const auto& tool : native_tools()) previous.emplace_back(tool);
  try {
    BaseLMInvoker::set_tools(std::move(new_tools));
  } catch (...) {
    BaseLMInvoker::set_tools(std::move(previous));  // the earlier tools built before: this stands
    throw;
  }
}

void XAILMInvoker::set_response_schema(std::optional<schema::ResponseSchema> new_schema) {
  // Same rollback for the schema: the previous value is restored if the new one fails to build.
  std::optional<schema::ResponseSchema> previous = response_schema();
  try {
    BaseLMInvoker::set_response_schema(std::move(new_schema));
  } catch (...) {
    BaseLMInvoker::set_response_schema(std::move(previous));
    throw;
  }
}

void XAILMInvoker::_build_config() {
  // Everything is checked before anything changes.
  const bool has_image_tool = _has_native_tool(NativeToolType::IMAGE_GENERATION);
  // Example: the model "grok-2-image" with no image tool passed gives `adds_image_tool` true. The
  // fragment then gets `image_format`, and the native tool list gains the image tool, with a
  // warning.
  const bool adds_image_tool = image_generation_ && !has_image_tool;
  const bool has_schema = response_schema() && !response_schema()->empty();
  // A schema conflicts with any tool at all, including the image tool that would be added
  // implicitly.
  if (has_schema && (!tools().empty() || !native_tools().empty() || adds_image_tool)) {
    throw RizurodezValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  const bool image = has_image_tool || adds_image_tool;
  // Refuses an image tool that was passed explicitly to a model whose name lacks the substring.
  if (image && model_name().find(IMAGE_GENERATION_MODEL_SUBSTRING) == std::string::npos) {
    throw RizurodezValueError("The model '" + model_name() +
                              "' does not support image generation. Use a model that supports image generation and "
                              "retry.");
  }
  Json tool_records = Json::array();
  for (const auto& tool : tools()) tool_records.push_back(_format_tool(tool));
  for (const auto& tool : native_tools()) {
    Json record = _format_native_tool(tool);
    // Types other than code interpreter and web search format to null and are dropped. So the
    // image tool is never sent as a tool record; it works only through `image_format`.
    if (!record.is_null()) tool_records.push_back(std::move(record));
  }
  Json fragment = Json::object();
  if (!tool_records.empty()) fragment[Key::TOOLS] = std::move(tool_records);
  if (has_schema) fragment[Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema());
  // Image mode replaces the thinking parameters. Under thinking, the kwargs are copied first, so
  // `effort` then overrides any `reasoning_effort` among them.
  if (image) {
    fragment[Key::IMAGE_FORMAT] = DEFAULT_IMAGE_RESPONSE_FORMAT;
  } else if (thinking().enabled) {
    for (const auto& [key, value] : thinking().kwargs.items()) fragment[key] = value;
    if (thinking().effort) fragment[Key::REASONING_EFFORT] = *thinking().effort;
  }
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER)) {
    fragment[Key::INCLUDE] = Json::array({InputType::CODE_EXECUTION_CALL_OUTPUT});
  }
  std::set<std::string> names;
  // Only function tools are named here; native tools never enter `tool_names_`.
  for (const auto& tool : tools()) names.insert(tool.name);

  if (adds_image_tool) {
    _logger().warning(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
        "generation.");
    // The tool is appended after the fragment is built. On the next build `has_image_tool` is
    // true, so the warning and the append do not repeat.
    mutable_native_tools().push_back(schema::NativeTool::image_generation());
  }
  // The fragment and the names replace the old ones together, only once every check has passed.
  mutable_builtin_config() = std::move(fragment);
  tool_names_ = std::move(names);
}

Json XAILMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  Json function = Json::object();
  function[Key::NAME] = tool.name;
  // A tool without a description sends null.
  function["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
  function["parameters"] = tool.input_schema;
  return Json{{Key::TYPE, Key::FUNCTION}, {Key::FUNCTION, std::move(function)}};
}

Json XAILMInvoker::_format_native_tool(const schema::NativeTool& tool) const {
  Json record = Json::object();
  if (tool.type == NativeToolType::CODE_INTERPRETER) {
    // The code interpreter becomes the `code_execution` type, with every argument copied under its
    // own key.
    record[Key::TYPE] = "code_execution";
    for (const auto& [key, value] : tool.kwargs) record[key] = native_arg_json(value);
    return record;
  }
  if (tool.type == NativeToolType::WEB_SEARCH) {
    std::string search_type(SearchType::WEB_SEARCH);
    if (const auto found = tool.kwargs.find(std::string(Key::SEARCH_TYPE)); found != tool.kwargs.end()) {
      const Json given = native_arg_json(found->second);
      if (given == SearchType::X_SEARCH) search_type = SearchType::X_SEARCH;
    }
    record[Key::TYPE] = search_type;
    // `search_type` chose the record's type and is not repeated among the copied arguments.
    for (const auto& [key, value] : tool.kwargs) {
      if (key != Key::SEARCH_TYPE) record[key] = native_arg_json(value);
    }
    return record;
  }
  return nullptr;
}

Json XAILMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) const {
  // The schema goes as it is: no name, strictness flag or description.
  return Json{{Key::TYPE, "json_schema"}, {"json_schema", {{"schema", response_schema}}}};
}

// ---------------------------------------------------------------------------------------
// Messages

Json XAILMInvoker::_format_messages(const std::vector<Message>& messages) {
  // Each message becomes zero or more records. Tool results go out as separate tool messages
  // first, then a record holding text, attachments and calls.
  Json records = Json::array();
  for (const auto& message : messages) {
    Json parts = Json::array();
    Json tool_calls = Json::array();
    std::vector<Json> tool_results;
    for (const auto& content : message.contents) {
      // Thinking has no request form in the chat interface: it is left out, so a tool loop
      // with thinking sends the assistant turn's text and calls only.
      if (std::holds_alternative<schema::Thinking>(content)) continue;
      // Each part is sorted by the content's alternative: calls, results, or ordinary parts.
      Json part = _parse_content(content);
      if (std::holds_alternative<schema::ToolCall>(content)) {
        tool_calls.push_back(std::move(part));
      } else if (std::holds_alternative<schema::ToolResult>(content)) {
        tool_results.push_back(std::move(part));
      } else {
        parts.push_back(std::move(part));
      }
    }
    // Each tool result is a "tool" message of its own, answering its call by id.
    for (auto& result : tool_results) records.push_back(std::move(result));
    // A message holding only tool results produces no record of its own. Example: a user message
    // with two results gives just two tool records.
    if (parts.empty() && tool_calls.empty() && !tool_results.empty()) continue;
    Json record = Json::object();
    record["role"] = to_string(message.role);
    // A system message with exactly one text part sends a bare string; any other message sends the
    // list of parts, even when that list is empty.
    if (message.role == MessageRole::SYSTEM && parts.size() == 1 && parts[0].value(Key::TYPE, "") == Key::TEXT) {
      record[Key::CONTENT] = parts[0][Key::TEXT];
    } else {
      record[Key::CONTENT] = std::move(parts);
    }
    if (!tool_calls.empty()) record[Key::TOOL_CALLS] = std::move(tool_calls);
    records.push_back(std::move(record));
  }
  return records;
}

// The second argument is ignored, so text goes out with nothing but type and text.
Json XAILMInvoker::_parse_text(const std::string& content, const Json&) {
  return Json{{Key::TYPE, Key::TEXT}, {Key::TEXT, content}};
}

Json XAILMInvoker::_parse_thinking(const schema::Thinking&) { return nullptr; }

Json XAILMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  // An uploaded file is sent by id whatever its MIME type.
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(content.get())) {
    Json part = Json::object();
    part[Key::TYPE] = InputType::INPUT_FILE;
    part[Key::FILE_ID] = uploaded->id;
    return part;
  }
  if (is_image_kind(content->mime_type)) {
    // Inline images travel as a data URL in an `image_url` part.
    return Json{{Key::TYPE, "image_url"}, {"image_url", {{Key::URL, content->to_data_url()}}}};
  }
  // The wire carries the bytes as a data URL with the file's name and type.
  return Json{{Key::TYPE, "file"},
              {"file", {{"file_data", content->to_data_url()}, {Key::FILENAME, content->filename},
                        {"mime_type", content->mime_type}}}};
}

Json XAILMInvoker::_parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) {
  // An attachment without a URL sends an empty string.
  const std::string url = content->url.value_or("");
  if (is_image_kind(content->mime_type)) return Json{{Key::TYPE, "image_url"}, {"image_url", {{Key::URL, url}}}};
  // A non-image URL sends the URL and MIME type, with no file name.
  return Json{{Key::TYPE, "file"}, {"file", {{Key::URL, url}, {"mime_type", content->mime_type}}}};
}

Json XAILMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json function = Json::object();
  function[Key::NAME] = content.name;
  // Arguments go as JSON text, not as an object.
  function[Key::ARGUMENTS] = xai_json_text(content.args);
  Json call = Json::object();
  call[Key::ID] = content.id;
  call[Key::TYPE] = Key::FUNCTION;
  call[Key::FUNCTION] = std::move(function);
  return call;
}

Json XAILMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  // The output is sent as stored, tied back to its call by `tool_call_id`.
  return Json{{"role", "tool"}, {Key::CONTENT, content.output}, {"tool_call_id", content.id}};
}

}  // namespace vorn_rizurodez::lm_invoker
