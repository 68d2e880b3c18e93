#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "otel/trace.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/event.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_chain.hpp"
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "vorn_rizurodez/lm_invoker/response_schema.hpp"
#include "vorn_rizurodez/observability/invocation_span.hpp"
#include "vorn_rizurodez/observability/lm_stream_trace.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/otel.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezNotImplementedError;
using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using schema::Attachment;
using schema::LMOutput;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using observability::SpanAttribute;

namespace {

constexpr std::string_view kUsageStatus = "vorn.usage.status";
constexpr std::string_view kUsageInvalidReason = "vorn.usage.invalid_reason";
constexpr std::string_view kUsageInvalid = "invalid";

std::string single_quoted(std::string_view text) { return pystyle::repr(text); }

std::string repr_contents(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    out += schema::repr(contents[i]);
  }
  return out + "]";
}

std::string repr_messages(const std::vector<Message>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += messages[i].to_string();
  }
  return out + "]";
}

bool is_truthy(const std::optional<std::variant<std::string, Json, input_transformer::InputTransformerConfig>>& value) {
  if (!value) return false;
  if (auto* text = std::get_if<std::string>(&*value)) return !text->empty();
  if (auto* json = std::get_if<Json>(&*value)) return !(json->is_null() || (json->is_object() && json->empty()));
  return true;
}

bool is_truthy(const std::optional<std::variant<std::string, Json, output_transformer::OutputTransformerConfig>>& value) {
  if (!value) return false;
  if (auto* text = std::get_if<std::string>(&*value)) return !text->empty();
  if (auto* json = std::get_if<Json>(&*value)) return !(json->is_null() || (json->is_object() && json->empty()));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

BaseLMInvoker::BaseLMInvoker(schema::ModelId model_id, InvokerTraits traits, Options options)
    : model_id_(std::move(model_id)), traits_(std::move(traits)) {
  _validate_response_schema(options.response_schema);
  if (options.client_config && !traits_.supports_client_config) {
    _logger().warning("client_config is not supported by " + single_quoted(traits_.class_name) +
                      ". Ignoring client_config.");
  }
  client_config_ = schema::build_client_config(options.client_config);
  content_policy_ = schema::build_content_policy(options.content_policy);
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters)
                                                   : traits_.default_config;
  response_schema_ = std::move(options.response_schema);
  thinking_ = _normalize_thinking_config(options.thinking);
  if (options.output_analytics) {
    _logger().warning(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM invocation output metadata "
        "is always included.");
  }
  output_analytics_.reset();
  retry_config_ = exceptions::with_invoker_translator(
      utils::build_invoker_retry_config(options.retry_config),
      exceptions::InvokerErrorTranslator(model_id_.provider, traits_.class_name));
  error_extractor_ = (*exceptions::error_extractor::get_error_extractor(model_id_.provider))();
  span_setter_ = std::make_shared<const observability::LMSpanAttributeSetter>(
      vorn_core::LoggerManager().get_logger(traits_.class_name));
  for (auto& entry : options.input_transformers) {
    input_transformers_.push_back(input_transformer::InputTransformerConfig::from_config(entry));
  }
  for (auto& entry : options.output_transformers) {
    output_transformers_.push_back(output_transformer::OutputTransformerConfig::from_config(entry));
  }
  _handle_deprecated_io_transformers(options.input_transformer, options.output_transformer);
  _build_tools(std::move(options.tools));
}

BaseLMInvoker::BaseLMInvoker(const BaseLMInvoker& other)
    : operations::OperationsInvoker(),
      std::enable_shared_from_this<BaseLMInvoker>(),
      model_id_(other.model_id_),
      traits_(other.traits_),
      default_config_(other.default_config_),
      response_schema_(other.response_schema_),
      thinking_(other.thinking_),
      output_analytics_(other.output_analytics_),
      retry_config_(other.retry_config_),
      client_config_(other.client_config_),
      content_policy_(other.content_policy_),
      error_extractor_(other.error_extractor_),
      span_setter_(other.span_setter_),
      input_transformers_(other.input_transformers_),
      output_transformers_(other.output_transformers_),
      tools_(other.tools_),
      native_tools_(other.native_tools_),
      tool_dict_(other.tool_dict_),
      builtin_config_(other.builtin_config_),
      logger_(other.logger_),
      initialized_(other.initialized_) {}

BaseLMInvoker::~BaseLMInvoker() = default;

std::shared_ptr<BaseLMInvoker> BaseLMInvoker::_shallow_copy() const {
  throw RizurodezNotImplementedError(single_quoted(traits_.class_name) +
                                     " cannot be copied: the class does not say how to share its state with a copy. "
                                     "Build a new invoker instead.");
}

void BaseLMInvoker::initialize() {
  if (initialized_) return;
  _build_config();
  initialized_ = true;
}

std::string BaseLMInvoker::model_id() const { return model_id_.to_string(); }
std::string BaseLMInvoker::model_provider() const { return std::string(to_string(model_id_.provider)); }
std::string BaseLMInvoker::model_name() const { return model_id_.name.value_or(""); }

const vorn_core::Logger& BaseLMInvoker::_logger() const {
  if (!logger_) logger_ = vorn_core::LoggerManager().get_logger(traits_.class_name);
  return *logger_;
}

schema::ThinkingConfig BaseLMInvoker::_normalize_thinking_config(const ThinkingInput& value) const {
  if (auto* config = std::get_if<schema::ThinkingConfig>(&value)) return *config;
  if (auto* mapping = std::get_if<Json>(&value)) {
    if (mapping->is_object()) return mapping->get<schema::ThinkingConfig>();
    if (mapping->is_boolean()) return schema::ThinkingConfig({.enabled = mapping->get<bool>()});
    throw RizurodezTypeError(
        "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]. Pass one of these types and retry.");
  }
  return schema::ThinkingConfig({.enabled = std::get<bool>(value)});
}

void BaseLMInvoker::_handle_deprecated_io_transformers(
    const std::optional<input_transformer::InputTransformer>& input_transformer,
    const std::optional<output_transformer::OutputTransformer>& output_transformer) {
  if (is_truthy(input_transformer)) {
    if (!input_transformers_.empty()) {
      throw RizurodezValueError(
          "The `input_transformers` parameter cannot be used together with the deprecated `input_transformer` "
          "parameter. Please remove the `input_transformer` parameter.");
    }
    _logger().warning(
        "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`input_transformers` parameter instead.");
    input_transformers_.push_back(input_transformer::InputTransformerConfig::from_config(*input_transformer));
  }
  if (is_truthy(output_transformer)) {
    if (!output_transformers_.empty()) {
      throw RizurodezValueError(
          "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
          "parameter. Please remove the `output_transformer` parameter.");
    }
    _logger().warning(
        "The `output_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`output_transformers` parameter instead.");
    output_transformers_.push_back(output_transformer::OutputTransformerConfig::from_config(*output_transformer));
  }
}

void BaseLMInvoker::_build_tools(std::vector<schema::LMTool> entries) {
  tools_.clear();
  native_tools_.clear();
  for (auto& entry : entries) {
    if (auto* tool = std::get_if<vorn_core::Tool>(&entry)) {
      tools_.push_back(std::move(*tool));
      continue;
    }
    schema::NativeTool native = std::holds_alternative<std::string>(entry)
                                    ? schema::NativeTool::from_str_or_dict(std::get<std::string>(entry))
                                : std::holds_alternative<Json>(entry) ? schema::NativeTool::from_str_or_dict(std::get<Json>(entry))
                                                                      : std::get<schema::NativeTool>(std::move(entry));
    if (!traits_.supported_native_tools.contains(native.type)) {
      throw RizurodezValueError("Unsupported native tool type: " + single_quoted(to_string(native.type)) +
                                ". Remove the native tool or use a model that supports it.");
    }
    native_tools_.push_back(std::move(native));
  }
  tool_dict_.clear();
  for (const auto& tool : tools_) {
    auto found = std::find_if(tool_dict_.begin(), tool_dict_.end(),
                              [&](const auto& entry) { return entry.first == tool.name; });
    if (found != tool_dict_.end()) {
      found->second = tool;  // the later tool of a name wins
    } else {
      tool_dict_.emplace_back(tool.name, tool);
    }
  }
}

void BaseLMInvoker::_build_config() { builtin_config_ = Json::object(); }

void BaseLMInvoker::set_tools(std::vector<schema::LMTool> new_tools) {
  _build_tools(std::move(new_tools));
  _build_config();
}

void BaseLMInvoker::clear_tools() { set_tools({}); }

void BaseLMInvoker::clear_response_schema() { set_response_schema(std::nullopt); }

void BaseLMInvoker::set_response_schema(std::optional<schema::ResponseSchema> new_schema) {
  _validate_response_schema(new_schema);
  response_schema_ = std::move(new_schema);
  _build_config();
}

void BaseLMInvoker::_validate_response_schema(const std::optional<schema::ResponseSchema>& value) {
  if (!value) return;
  if (!value->is_object()) {
    throw RizurodezValueError(
        "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class. Provide a valid "
        "response schema and retry.");
  }
  if (auto problem = check_json_schema(*value)) {
    throw RizurodezValueError("Invalid response schema: " + *problem + ". Fix the response schema and retry.",
                              Json{{"schema_error", *problem}});
  }
}

boost::asio::awaitable<void> BaseLMInvoker::release_resources() { co_return; }

// ---------------------------------------------------------------------------------------
// Operation namespaces

operations::BatchOperations& BaseLMInvoker::batch() { return namespace_once<operations::BatchOperations>(batch_); }
operations::DataStoreOperations& BaseLMInvoker::data_store() {
  return namespace_once<operations::DataStoreOperations>(data_store_);
}
operations::FileOperations& BaseLMInvoker::file() { return namespace_once<operations::FileOperations>(file_); }
operations::SkillOperations& BaseLMInvoker::skill() { return namespace_once<operations::SkillOperations>(skill_); }
operations::PromptOperations& BaseLMInvoker::prompt() {
  if (!prompt_) prompt_ = std::make_unique<operations::PromptOperations>(*this);
  return *prompt_;
}

std::exception_ptr BaseLMInvoker::resolve_invoker_error(const std::exception_ptr& error) const {
  return error_extractor_->resolve(error, traits_.class_name);
}

// ---------------------------------------------------------------------------------------
// Validation

void BaseLMInvoker::_validate_messages(const std::vector<Message>& messages) const {
  if (messages.empty()) {
    throw RizurodezValueError("Messages cannot be empty. Invalid messages: " + repr_messages(messages) +
                              ". Provide at least one message and retry.");
  }
  for (const auto& message : messages) _validate_message(message);
}

void BaseLMInvoker::_validate_message(const Message& message) const {
  if (message.contents.empty()) {
    throw RizurodezValueError("Message contents cannot be empty. Invalid message: " + message.to_string() +
                              ". Add content to the message and retry.");
  }
  if (message.role == MessageRole::SYSTEM &&
      (message.contents.size() != 1 || !std::holds_alternative<std::string>(message.contents.front()))) {
    throw RizurodezValueError("System message must be a single string. Invalid system message: " +
                              repr_contents(message.contents) +
                              ". Provide a single string as the system message and retry.");
  }
  for (const auto& content : message.contents) _validate_message_content(message.role, content);
}

void BaseLMInvoker::_validate_message_content(MessageRole role, const MessageContent& content) const {
  if (std::holds_alternative<std::string>(content)) return;
  if (auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content)) {
    std::set<MessageRole> allowed{MessageRole::USER};
    if (traits_.supports_assistant_attachments) allowed.insert(MessageRole::ASSISTANT);
    _validate_content_role(role, allowed);
    if (!*attachment) {
      throw RizurodezValueError(
          "Unsupported message content type. Use text, attachment, tool call, tool result, or thinking content "
          "and retry.");
    }
    _validate_attachment(**attachment);
    return;
  }
  // Thinking and tool calls belong to the model's turns, tool results to the user's.
  MessageRole allowed = std::holds_alternative<schema::ToolResult>(content) ? MessageRole::USER : MessageRole::ASSISTANT;
  _validate_content_role(role, {allowed});
}

void BaseLMInvoker::_validate_content_role(MessageRole role, const std::set<MessageRole>& allowed_roles) {
  if (!allowed_roles.contains(role)) {
    throw RizurodezValueError("This content type is not supported in " + single_quoted(to_string(role)) +
                              " messages. Move the content to a message with a supported role.");
  }
}

void BaseLMInvoker::_validate_attachment(const Attachment& content) const {
  if (auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    if (uploaded->provider != model_id_.provider) {
      throw RizurodezValueError("Uploaded attachment with provider type " + single_quoted(to_string(uploaded->provider)) +
                                " is not supported by this model. Upload the attachment with the same provider as "
                                "the model and retry.");
    }
    return;
  }
  auto slash = content.mime_type.find('/');
  if (slash == std::string::npos || content.mime_type.find('/', slash + 1) != std::string::npos) {
    throw RizurodezValueError("Invalid attachment MIME type: " + single_quoted(content.mime_type) +
                              ". Use a MIME type of the form type/subtype and retry.");
  }
  std::string family = content.mime_type.substr(0, slash);
  if (family == "text" || family == "application") family = "document";
  bool is_url = dynamic_cast<const schema::URLAttachment*>(&content) != nullptr;
  const auto& supported = is_url ? traits_.supported_url_attachments : traits_.supported_attachments;
  auto type = pystyle::enum_traits<schema::AttachmentType>::from_value(family);
  if (type && supported.contains(*type)) return;
  if (is_url) {
    throw RizurodezValueError("Unsupported URL attachment type: " + family + ". Supported types: " +
                              utils::attachment_types_text(supported) + ". Use a supported URL attachment type and retry.");
  }
  throw RizurodezValueError("Unsupported attachment type: " + family + ". Supported types: " + utils::attachment_types_text(supported) +
                            ". Use a supported attachment type and retry.");
}

// ---------------------------------------------------------------------------------------
// Input processing

std::vector<Message> BaseLMInvoker::_apply_attachment_context(std::vector<Message> messages) const {
  for (auto& message : messages) {
    if (message.role != MessageRole::USER) continue;
    bool has_attachment = std::any_of(message.contents.begin(), message.contents.end(), [](const auto& content) {
      return std::holds_alternative<std::shared_ptr<Attachment>>(content);
    });
    if (!has_attachment) continue;
    std::vector<MessageContent> contents;
    for (auto& content : message.contents) {
      auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content);
      if (!attachment) {
        contents.push_back(content);
        continue;
      }
      for (auto& item : (*attachment)->to_context_contents()) {
        if (auto* text = std::get_if<std::string>(&item)) {
          contents.emplace_back(std::move(*text));
        } else {
          contents.emplace_back(std::get<schema::AttachmentPtr>(std::move(item)));
        }
      }
    }
    message.contents = std::move(contents);
  }
  return messages;
}

std::vector<Message> BaseLMInvoker::_apply_content_policy(std::vector<Message> messages) const {
  if (!content_policy_) return messages;
  // Each content on its own: nothing is added up across contents or messages.
  for (auto& message : messages) {
    for (auto& content : message.contents) content = content_policy_->enforce(content);
  }
  return messages;
}

std::pair<std::vector<Message>, Json> BaseLMInvoker::_process_input(schema::LMInput input,
                                                                    const std::optional<Json>& config) {
  std::vector<Message> messages = schema::to_messages(std::move(input));
  if (!input_transformers_.empty()) {
    messages = input_transformer::InputTransformerChain::from_configs(input_transformers_).transform(std::move(messages));
  }
  _validate_messages(messages);
  messages = _apply_content_policy(std::move(messages));
  messages = _apply_attachment_context(std::move(messages));
  auto [to_send, runtime_config] = _handle_system_message(std::move(messages));
  if (!runtime_config.is_object()) runtime_config = Json::object();
  runtime_config.update(builtin_config_);

  const Json& user_config = config ? *config : default_config_;
  Json overriding = traits_.required_config.is_object() ? traits_.required_config : Json::object();
  if (user_config.is_object()) overriding.update(user_config);

  std::vector<std::string> overlap;
  for (const auto& [key, value] : overriding.items()) {
    if (runtime_config.contains(key)) overlap.push_back(pystyle::repr(key));
  }
  if (!overlap.empty()) {
    std::string keys = "{";
    for (std::size_t i = 0; i < overlap.size(); ++i) keys += (i ? ", " : "") + overlap[i];
    keys += "}";
    _logger().warning("The following config keys will overwrite the builtin config: " + keys +
                      ". Please note that this may alter the behavior defined during init time.");
  }
  runtime_config.update(overriding);
  return {std::move(to_send), std::move(runtime_config)};
}

// ---------------------------------------------------------------------------------------
// System message and formatting hooks

std::pair<std::vector<Message>, Json> BaseLMInvoker::_handle_system_message(std::vector<Message> messages) {
  return {std::move(messages), Json::object()};
}

boost::asio::awaitable<std::vector<Message>> BaseLMInvoker::_prepare_messages(std::vector<Message> messages) {
  co_return messages;
}

boost::asio::awaitable<std::shared_ptr<BaseLMInvoker::InvocationScope>> BaseLMInvoker::_open_invocation_scope() {
  co_return nullptr;
}

boost::asio::awaitable<std::vector<Message>> BaseLMInvoker::_prepare_messages(std::vector<Message> messages,
                                                                              InvocationScope*) {
  co_return co_await _prepare_messages(std::move(messages));
}

Json BaseLMInvoker::_format_messages(const std::vector<Message>&) { throw RizurodezNotImplementedError(); }

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke(Json, Json, output_transformer::OutputTransformerChain*, bool) {
  throw RizurodezNotImplementedError();
  co_return LMOutput{};
}

std::optional<std::string> BaseLMInvoker::_get_system_message(const std::vector<Message>& messages) {
  if (messages.empty()) return std::nullopt;
  const Message& first = messages.front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&first.contents.front())) return *text;
  return std::nullopt;
}

std::optional<std::string> BaseLMInvoker::_get_system_message(const schema::LMInput& messages) {
  if (auto* list = std::get_if<std::vector<Message>>(&messages)) return _get_system_message(*list);
  return std::nullopt;
}

std::pair<std::vector<Message>, std::optional<std::string>> BaseLMInvoker::_separate_system_message(
    std::vector<Message> messages) const {
  auto instruction = _get_system_message(messages);
  if (!instruction) return {std::move(messages), std::nullopt};
  if (messages.size() > 1) {
    messages.erase(messages.begin());
    return {std::move(messages), instruction};
  }
  // A request needs one message at least, so a lone system message speaks as the user.
  return {std::vector<Message>{Message::user(*instruction)}, std::nullopt};
}

Json BaseLMInvoker::_parse_content(const MessageContent& content, const Json& kwargs) {
  if (auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content)) {
    if (dynamic_cast<const schema::URLAttachment*>(attachment->get())) return _parse_url_attachment(*attachment);
    return _parse_attachment(*attachment);
  }
  if (auto* tool_call = std::get_if<schema::ToolCall>(&content)) return _parse_tool_call(*tool_call);
  if (auto* tool_result = std::get_if<schema::ToolResult>(&content)) return _parse_tool_result(*tool_result);
  if (auto* thinking_content = std::get_if<schema::Thinking>(&content)) return _parse_thinking(*thinking_content);
  return _parse_text(std::get<std::string>(content), kwargs);
}

Json BaseLMInvoker::_parse_attachment(const std::shared_ptr<Attachment>&) {
  throw RizurodezValueError("Attachments are not supported here. Use a supported content type and retry.");
}
Json BaseLMInvoker::_parse_url_attachment(const std::shared_ptr<Attachment>&) {
  throw RizurodezValueError("URL attachments are not supported. Use a supported content type and retry.");
}
Json BaseLMInvoker::_parse_tool_call(const schema::ToolCall&) {
  throw RizurodezValueError("Tool calls are not supported here. Use a supported content type and retry.");
}
Json BaseLMInvoker::_parse_tool_result(const schema::ToolResult&) {
  throw RizurodezValueError("Tool results are not supported here. Use a supported content type and retry.");
}
Json BaseLMInvoker::_parse_thinking(const schema::Thinking&) {
  throw RizurodezValueError("Thinking content is not supported here. Use a supported content type and retry.");
}
Json BaseLMInvoker::_parse_text(const std::string&, const Json&) {
  throw RizurodezValueError("Text is not supported here. Use a supported content type and retry.");
}

std::vector<Message> BaseLMInvoker::_merge_adjacent_tool_result_messages(const std::vector<Message>& messages) {
  std::vector<Message> result;
  bool previous_was_tool_result = false;
  for (const auto& message : messages) {
    bool is_tool_result = std::all_of(message.contents.begin(), message.contents.end(), [](const auto& content) {
      return std::holds_alternative<schema::ToolResult>(content);
    });
    if (previous_was_tool_result && is_tool_result) {
      auto& last = result.back().contents;
      last.insert(last.end(), message.contents.begin(), message.contents.end());
    } else {
      result.push_back(message);
    }
    previous_was_tool_result = is_tool_result;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Tools and structured output

vorn_core::Tool BaseLMInvoker::_create_response_schema_tool(const schema::ResponseSchema& response_schema) {
  const Json& title = response_schema.at("title");
  vorn_core::Tool tool;
  tool.name = title.get<std::string>();
  tool.description = title.get<std::string>();
  tool.input_schema = response_schema;
  return tool;
}

Json BaseLMInvoker::_extract_structured_output(Json structured_output) const {
  return extract_structured_output(std::move(structured_output));
}

bool BaseLMInvoker::_has_native_tool(schema::NativeToolType tool_type) const {
  return std::any_of(native_tools_.begin(), native_tools_.end(),
                     [&](const schema::NativeTool& tool) { return tool.type == tool_type; });
}

boost::asio::awaitable<Message> BaseLMInvoker::_invoke_tool(schema::ToolCall tool_call) const {
  auto found = std::find_if(tool_dict_.begin(), tool_dict_.end(),
                            [&](const auto& entry) { return entry.first == tool_call.name; });
  if (found == tool_dict_.end()) {
    throw RizurodezValueError("Tool " + single_quoted(tool_call.name) +
                              " not found in the tool dictionary. Add the tool to the tools list and retry.");
  }
  if (!tool_call.args.is_object()) {
    throw RizurodezTypeError("Tool arguments must be a mapping. Pass the tool call's arguments as a mapping and retry.");
  }
  // Copy the tool first: a tool set replaced while this one runs must not affect it.
  vorn_core::Tool tool = found->second;
  Json result = co_await tool.invoke(tool_call.args);
  co_return Message::user(schema::ToolResult{.id = tool_call.id, .output = pystyle::str_of(result)});
}

Message BaseLMInvoker::_build_tool_call_message(const LMOutput& lm_output) {
  std::vector<MessageContent> contents;
  for (const auto& item : lm_output.outputs) {
    if (item.type == "thinking") {
      contents.emplace_back(std::get<schema::Thinking>(item.output));
    } else if (item.type == "text") {
      contents.emplace_back(std::get<std::string>(item.output));
    } else if (item.type == "tool_call") {
      contents.emplace_back(std::get<schema::ToolCall>(item.output));
    }
  }
  return Message::assistant(std::move(contents));
}

// ---------------------------------------------------------------------------------------
// Context window and token counting

// The public calls are no coroutines: they take the keep-alive when called, so an invoker
// dropped by its caller between making the awaitable and its end (a spawned call, an
// operation in a parallel group) lives until the coroutine behind them ends.

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::get_context_window() {
  return _get_context_window_call(weak_from_this().lock());
}

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::_get_context_window_call(
    [[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive) {
  auto attempt = [this] { return _get_context_window(); };
  co_return co_await vorn_core::retry(attempt, retry_config_);
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::count_input_tokens(schema::LMInput messages) {
  return _count_input_tokens_call(weak_from_this().lock(), std::move(messages));
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::_count_input_tokens_call(
    [[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive, schema::LMInput messages) {
  auto [processed, config] = _process_input(std::move(messages), Json::object());
  std::shared_ptr<InvocationScope> scope = co_await _open_invocation_scope();
  std::exception_ptr failure;
  std::int64_t count = 0;
  try {
    if (scope) co_await scope->prepare(processed);
    auto prepared = co_await _prepare_messages(std::move(processed), scope.get());
    Json formatted = _format_messages(prepared);
    auto attempt = [this, &formatted, &config] { return _count_input_tokens(formatted, config); };
    count = co_await vorn_core::retry(attempt, retry_config_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (scope) co_await scope->close();
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::_get_context_window() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw RizurodezNotImplementedError("The model " + single_quoted(model_id()) +
                                     " does not support getting the context window. Use a model that supports it.");
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::_count_input_tokens(Json, Json) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw RizurodezNotImplementedError("The model " + single_quoted(model_id()) +
                                     " does not support counting input tokens. Use a model that supports it.");
}

// ---------------------------------------------------------------------------------------
// Invocation

void combine_usage(const LMOutput& previous, LMOutput& next) {
  if (previous.token_usage && next.token_usage) next.token_usage = *next.token_usage + *previous.token_usage;
  const Json& marks = previous.metadata;
  if (marks.is_object() && marks.value(std::string(kUsageStatus), Json()) == kUsageInvalid) {
    next.token_usage.reset();
    if (!next.metadata.is_object()) next.metadata = Json::object();
    if (!next.metadata.contains(kUsageStatus)) next.metadata[std::string(kUsageStatus)] = kUsageInvalid;
    auto reason = marks.find(kUsageInvalidReason);
    if (reason != marks.end() && !reason->is_null() && !(reason->is_string() && reason->get_ref<const std::string&>().empty()) &&
        !next.metadata.contains(kUsageInvalidReason)) {
      next.metadata[std::string(kUsageInvalidReason)] = *reason;
    }
  }
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages) {
  InvokeOptions options;
  return _invoke_call(weak_from_this().lock(), std::move(messages), std::move(options));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages, InvokeOptions options) {
  return _invoke_call(weak_from_this().lock(), std::move(messages), std::move(options));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_call([[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive,
                                                             schema::LMInput messages, InvokeOptions options) {
  if (options.max_calls < 1) {
    throw RizurodezValueError("`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  }
  // The capture settings of this invocation are read once, inside a scope opened from its
  // `trace_config` and closed again before anything is awaited: a scope held across a
  // suspension would leak into whatever else runs on this thread meanwhile.
  observability::LMTraceContentConfig capture = [&] {
    const bool has_trace_config =
        options.trace_config && !options.trace_config->is_null() && !options.trace_config->empty();
    if (!has_trace_config) return observability::get_lm_trace_content_config();
    auto scope = vorn_core::capture_content(*options.trace_config);
    return observability::get_lm_trace_content_config();
  }();
  const observability::LMTraceContext trace_context(
      observability::to_span_attributes(utils::validate_trace_attributes(options.trace_attributes, _logger())), std::move(capture),
      _get_system_message(messages));

  std::shared_ptr<vorn_core::EventEmitter> emitter = options.event_emitter;
  if (response_schema_ || _has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) emitter.reset();

  // The message is built only for a logger that writes it.
  if (_logger().is_enabled_for(vorn_core::LogLevel::INFO)) _logger().info("Invoking " + single_quoted(model_id_.to_log_string()));
  auto start = std::chrono::steady_clock::now();
  auto [runtime_messages, runtime_config] = _process_input(std::move(messages), options.hyperparameters);

  // The provider's state of this invocation is closed however the invocation ends.
  std::shared_ptr<InvocationScope> scope = co_await _open_invocation_scope();
  std::exception_ptr failure;
  LMOutput output;
  try {
    if (scope) co_await scope->prepare(runtime_messages);
    output = co_await _invoke_with_span(runtime_messages, runtime_config, emitter, trace_context, scope.get());
    int calls = 1;
    while (!output.tool_calls().empty() && calls < options.max_calls) {
      Message tool_call_message = _build_tool_call_message(output);
      std::vector<boost::asio::awaitable<Message>> runs;
      for (auto& tool_call : output.tool_calls()) runs.push_back(_invoke_tool(std::move(tool_call)));
      auto results = co_await vorn_core::parallel_gather(std::move(runs));
      runtime_messages.push_back(std::move(tool_call_message));
      for (auto& result : results) runtime_messages.push_back(std::move(result));
      if (scope) co_await scope->prepare(runtime_messages);
      LMOutput next = co_await _invoke_with_span(runtime_messages, runtime_config, emitter, trace_context, scope.get());
      combine_usage(output, next);
      output = std::move(next);
      ++calls;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (scope) co_await scope->close();
  if (failure) std::rethrow_exception(failure);
  output.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return output;
}

std::string BaseLMInvoker::_get_otel_provider_name() const {
  return std::string(schema::otel_provider_name(model_id_.provider));
}

std::shared_ptr<otel::Span> BaseLMInvoker::_build_invoke_span(bool stream, const otel::Attributes& trace_attributes) const {
  std::string provider_name = _get_otel_provider_name();
  std::string name = model_name();
  otel::SpanStartOptions start;
  start.kind = otel::SpanKind::client;
  start.attributes = trace_attributes;  // a copy: the invocation's own map stays as it is
  start.attributes.set(SpanAttribute::OPERATION_NAME, std::string("chat"));
  start.attributes.set(SpanAttribute::PROVIDER_NAME, std::move(provider_name));
  start.attributes.set(SpanAttribute::REQUEST_STREAM, otel::to_attribute_value(stream));
  if (!name.empty()) start.attributes.set(SpanAttribute::REQUEST_MODEL, name);
  return observability::get_tracer()->start_span(name.empty() ? "chat" : "chat " + name, std::move(start));
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_with_span(const std::vector<Message>& messages,
                                                                  const Json& config,
                                                                  std::shared_ptr<vorn_core::EventEmitter> emitter,
                                                                  const observability::LMTraceContext& trace_context,
                                                                  InvocationScope* scope) {
  const bool stream = emitter != nullptr;
  std::shared_ptr<otel::Span> span = _build_invoke_span(stream, trace_context.trace_attributes());
  // Ends the span however the call leaves, a cancellation included.
  struct SpanEnd {
    otel::Span& span;
    ~SpanEnd() { span.end(); }
  } span_end{*span};

  std::optional<observability::LMStreamTraceState> stream_trace;
  if (stream) stream_trace.emplace(span);

  if (span->is_recording()) {
    span_setter_->set_system_instructions(*span, trace_context, messages);
    span_setter_->set_tool_definitions(*span, trace_context, tools_, native_tools_);
    span_setter_->set_input_content(*span, trace_context, messages);
  }
  // Only a failure of the retried call is the call's error type.
  std::exception_ptr failure;
  LMOutput output;
  try {
    observability::LMStreamTraceState* timing = stream_trace ? &*stream_trace : nullptr;
    // Named before the co_await: g++ 12 destroys a closure built inside a co_await
    // expression twice, which would release the emitter once too often.
    auto attempt = [this, &messages, &config, emitter, timing, scope] {
      return _invoke_single(messages, config, emitter, timing, scope);
    };
    output = co_await vorn_core::retry(attempt, retry_config_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string error_type = observability::error_type_of(failure);
    span->set_attribute(SpanAttribute::ERROR_TYPE, error_type);
    span->record_exception(error_type, vorn_core::message_of(failure));
    span->set_status(otel::StatusCode::error, vorn_core::message_of(failure));
    std::rethrow_exception(failure);
  }
  if (span->is_recording()) {
    span_setter_->set_output_content(*span, trace_context, output);
    span_setter_->set_usage(*span, output);
    span_setter_->set_response_metadata(*span, output);
  }
  co_return output;
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke_single(const std::vector<Message>& messages, const Json& config,
                                                               std::shared_ptr<vorn_core::EventEmitter> emitter,
                                                               observability::LMStreamTraceState* stream_trace,
                                                               InvocationScope* scope) {
  std::vector<Message> prepared = co_await _prepare_messages(messages, scope);
  Json formatted = _format_messages(prepared);
  bool stream = emitter != nullptr;
  std::function<void()> first_chunk;
  if (stream_trace) first_chunk = [stream_trace] { stream_trace->record_first_chunk(); };
  // A fresh chain per attempt: transformer state never outlives a failed attempt.
  auto chain = output_transformer::OutputTransformerChain::from_configs(output_transformers_, emitter,
                                                                         std::move(first_chunk));
  if (stream_trace) stream_trace->start_request();
  LMOutput raw = co_await _invoke(std::move(formatted), config, stream ? &chain : nullptr, stream);
  co_return chain.transform(std::move(raw));
}

}  // namespace vorn_rizurodez::lm_invoker
