// The invoker core's own state: construction and the configuration setters, the identity,
// the operation namespaces, the default provider hooks and the helpers providers use, and
// the context-window and token-count calls. The stages of an invocation live beside it:
// lm_invoker_input.cpp (wrap, transform, validate, content policy, attachment context, the
// configuration merge), lm_invoker_tool_loop.cpp (the calls and the tool loop) and
// lm_invoker_tracing.cpp (the span of one model call and its attempts).
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "vorn_rizurodez/lm_invoker/response_schema.hpp"
#include "vorn_rizurodez/observability/invocation_span.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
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

namespace {

// Quotes a name with `pystyle::repr` for error and warning texts.
std::string single_quoted(std::string_view text) { return pystyle::repr(text); }

// Decides whether the deprecated single input transformer was really given. Absent, an empty
// string, JSON null and an empty JSON object count as not given; a config object or any JSON
// array, even an empty one, counts as given. For example, "" gives false and {"type": "x"} gives
// true.
bool is_truthy(const std::optional<std::variant<std::string, Json, input_transformer::InputTransformerConfig>>& value) {
  if (!value) return false;
  if (auto* text = std::get_if<std::string>(&*value)) return !text->empty();
  if (auto* json = std::get_if<Json>(&*value)) return !(json->is_null() || (json->is_object() && json->empty()));
  return true;
}

// Applies the same rule as above to the deprecated output transformer.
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
  // The schema is checked first, so an invalid schema throws before any warning is logged or any
  // field is set.
  _validate_response_schema(options.response_schema);
  if (options.client_config && !traits_.supports_client_config) {
    _logger().warning("client_config is not supported by " + single_quoted(traits_.class_name) +
                      ". Ignoring client_config.");
  }
  // The client configuration is built even when the traits do not support it; only the warning
  // depends on the trait.
  client_config_ = schema::build_client_config(options.client_config);
  content_policy_ = schema::build_content_policy(options.content_policy);
  // Caller hyperparameters replace the trait defaults as a whole; the two are not merged.
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters)
                                                   : traits_.default_config;
  response_schema_ = std::move(options.response_schema);
  // This can throw RizurodezTypeError for a `thinking` value of the wrong shape.
  thinking_ = _normalize_thinking_config(options.thinking);
  if (options.output_analytics) {
    _logger().warning(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM invocation output metadata "
        "is always included.");
  }
  // Whatever was passed for `output_analytics`, the field is left empty.
  output_analytics_.reset();
  // Retries run with an error translator keyed by this provider and class name.
  retry_config_ = exceptions::with_invoker_translator(
      utils::build_invoker_retry_config(options.retry_config),
      exceptions::InvokerErrorTranslator(model_id_.provider, traits_.class_name));
  // The registry yields a factory for the provider, and it is called once here to make the
  // extractor.
  error_extractor_ = (*exceptions::error_extractor::get_error_extractor(model_id_.provider))();
  span_setter_ = std::make_shared<const observability::LMSpanAttributeSetter>(
      vorn_core::LoggerManager().get_logger(traits_.class_name));
  // Each list entry is converted through `from_config`, keeping its order.
  for (auto& entry : options.input_transformers) {
    input_transformers_.push_back(input_transformer::InputTransformerConfig::from_config(entry));
  }
  for (auto& entry : options.output_transformers) {
    output_transformers_.push_back(output_transformer::OutputTransformerConfig::from_config(entry));
  }
  // This must follow the two list loops, so that its conflict check sees whether the list fields
  // were used.
  _handle_deprecated_io_transformers(options.input_transformer, options.output_transformer);
  _build_tools(std::move(options.tools));
}

// Copies all configuration and tool state. The operation namespaces and the prompt namespace are
// not in this list, so they start empty and each copy builds its own on first use. The
// `enable_shared_from_this` base is also fresh, so the copy never shares the original's owner.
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

// The base refuses to copy; each subclass opts in by overriding this.
std::shared_ptr<BaseLMInvoker> BaseLMInvoker::_shallow_copy() const {
  throw RizurodezNotImplementedError(single_quoted(traits_.class_name) +
                                     " cannot be copied: the class does not say how to share its state with a copy. "
                                     "Build a new invoker instead.");
}

// Idempotent: a second call returns at once without rebuilding the configuration.
void BaseLMInvoker::initialize() {
  if (initialized_) return;
  _build_config();
  initialized_ = true;
}

std::string BaseLMInvoker::model_id() const { return model_id_.to_string(); }
std::string BaseLMInvoker::model_provider() const { return std::string(to_string(model_id_.provider)); }
// An absent name gives an empty string.
std::string BaseLMInvoker::model_name() const { return model_id_.name.value_or(""); }

// The logger is fetched on first use and cached in a member that this const method assigns.
const vorn_core::Logger& BaseLMInvoker::_logger() const {
  if (!logger_) logger_ = vorn_core::LoggerManager().get_logger(traits_.class_name);
  return *logger_;
}

// A ThinkingConfig passes through, a JSON object is decoded, and a JSON or plain bool sets only
// `enabled`. Any other JSON, such as a number, string, array or null, throws. For example,
// Json(true) gives a config with enabled=true.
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
  // The deprecated single form is accepted only when the list form is empty; it is then appended
  // as the list's only entry.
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

// Rebuilds both tool lists from scratch. Plain tools are kept in order. Strings and JSON are
// parsed into native tools, and every native type must be in the traits' supported set.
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
  // `tool_dict_` is a vector of pairs searched linearly. It keeps each name's first position but
  // holds that name's last tool. For example, tools a, b, a2 (with a2 also named "a") give [(a,
  // a2), (b, b)].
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

// The base configuration is empty; overrides fill in provider settings from the current tools and
// schema.
void BaseLMInvoker::_build_config() { builtin_config_ = Json::object(); }

// The configuration is rebuilt after every tool change, so the built-in configuration always
// matches the current tools.
void BaseLMInvoker::set_tools(std::vector<schema::LMTool> new_tools) {
  _build_tools(std::move(new_tools));
  _build_config();
}

void BaseLMInvoker::clear_tools() { set_tools({}); }

void BaseLMInvoker::clear_response_schema() { set_response_schema(std::nullopt); }

// Validation comes before assignment, so an invalid schema throws and leaves the previous schema
// and configuration in place.
void BaseLMInvoker::set_response_schema(std::optional<schema::ResponseSchema> new_schema) {
  _validate_response_schema(new_schema);
  response_schema_ = std::move(new_schema);
  _build_config();
}

// An absent schema always passes. A non-object is rejected, and a problem text from
// `check_json_schema` is also placed in the error's details under "schema_error".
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
  // Unlike the other namespaces, this one is built directly from a reference to the invoker.
  if (!prompt_) prompt_ = std::make_unique<operations::PromptOperations>(*this);
  return *prompt_;
}

// Delegates to the provider's extractor, passing the class name for the messages it builds.
std::exception_ptr BaseLMInvoker::resolve_invoker_error(const std::exception_ptr& error) const {
  return error_extractor_->resolve(error, traits_.class_name);
}

// ---------------------------------------------------------------------------------------
// System message and formatting hooks

std::pair<std::vector<Message>, Json> BaseLMInvoker::_handle_system_message(std::vector<Message> messages) {
  // By default the messages are left untouched and no extra configuration is added.
  return {std::move(messages), Json::object()};
}

boost::asio::awaitable<std::vector<Message>> BaseLMInvoker::_prepare_messages(std::vector<Message> messages) {
  co_return messages;
}

// By default there is no scope, and callers must check for null before using one.
boost::asio::awaitable<std::shared_ptr<BaseLMInvoker::InvocationScope>> BaseLMInvoker::_open_invocation_scope() {
  co_return nullptr;
}

// The scope-aware overload ignores the scope and forwards to the plain hook, so subclasses can
// override either one.
boost::asio::awaitable<std::vector<Message>> BaseLMInvoker::_prepare_messages(std::vector<Message> messages,
                                                                              InvocationScope*) {
  co_return co_await _prepare_messages(std::move(messages));
}

Json BaseLMInvoker::_format_messages(const std::vector<Message>&) { throw RizurodezNotImplementedError(); }

boost::asio::awaitable<LMOutput> BaseLMInvoker::_invoke(Json, Json, output_transformer::OutputTransformerChain*, bool) {
  throw RizurodezNotImplementedError();
  // The `co_return` makes this body a coroutine, so the throw happens when the awaitable runs, not
  // when `_invoke` is called.
  co_return LMOutput{};
}

// Only a system message whose first content is text counts. For example, a system message that
// starts with an attachment gives nullopt even if text follows it.
std::optional<std::string> BaseLMInvoker::_get_system_message(const std::vector<Message>& messages) {
  if (messages.empty()) return std::nullopt;
  const Message& first = messages.front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&first.contents.front())) return *text;
  return std::nullopt;
}

// A plain string input never has a system message.
std::optional<std::string> BaseLMInvoker::_get_system_message(const schema::LMInput& messages) {
  if (auto* list = std::get_if<std::vector<Message>>(&messages)) return _get_system_message(*list);
  return std::nullopt;
}

std::pair<std::vector<Message>, std::optional<std::string>> BaseLMInvoker::_separate_system_message(
    std::vector<Message> messages) const {
  auto instruction = _get_system_message(messages);
  if (!instruction) return {std::move(messages), std::nullopt};
  // With other messages present, the system message is dropped from the list and returned
  // separately as the instruction.
  if (messages.size() > 1) {
    messages.erase(messages.begin());
    return {std::move(messages), instruction};
  }
  // A request needs one message at least, so a lone system message speaks as the user.
  return {std::vector<Message>{Message::user(*instruction)}, std::nullopt};
}

// URL attachments are tested by `dynamic_cast` before other attachments, so they reach their own
// hook. Text is the remaining alternative.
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

// Each base parse hook rejects its content type; a provider overrides the hooks for the types it
// accepts.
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

// Merges each run of consecutive messages made only of tool results into the first message of the
// run. For example, [user, result A, result B, assistant] becomes [user, (A, B), assistant]. Roles
// are not compared, and a message with no contents counts as all tool results.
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
  // `at` throws when there is no title, and `get<std::string>` throws when the title is not a
  // string. The title becomes both the tool's name and its description.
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

// True when any configured native tool has the given type.
bool BaseLMInvoker::_has_native_tool(schema::NativeToolType tool_type) const {
  return std::any_of(native_tools_.begin(), native_tools_.end(),
                     [&](const schema::NativeTool& tool) { return tool.type == tool_type; });
}

// ---------------------------------------------------------------------------------------
// Context window and token counting

// The public calls are no coroutines: they take the keep-alive when called, so an invoker
// dropped by its caller between making the awaitable and its end (a spawned call, an
// operation in a parallel group) lives until the coroutine behind them ends.

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::get_context_window() {
  // `lock` gives null when the invoker is not owned by a `shared_ptr`; the call still runs, but
  // then holds no keep-alive.
  return _get_context_window_call(weak_from_this().lock());
}

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::_get_context_window_call(
    [[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive) {
  // Only the provider's fetch is retried.
  auto attempt = [this] { return _get_context_window(); };
  co_return co_await vorn_core::retry(attempt, retry_config_);
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::count_input_tokens(schema::LMInput messages) {
  return _count_input_tokens_call(weak_from_this().lock(), std::move(messages));
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::_count_input_tokens_call(
    [[maybe_unused]] std::shared_ptr<BaseLMInvoker> keep_alive, schema::LMInput messages) {
  // Input processing happens once, outside the retry, with an empty extra configuration.
  auto [processed, config] = _process_input(std::move(messages), Json::object());
  std::shared_ptr<InvocationScope> scope = co_await _open_invocation_scope();
  // The failure is stored and rethrown later because a `co_await` cannot appear inside a catch
  // handler, and the scope must be closed by awaiting.
  std::exception_ptr failure;
  std::int64_t count = 0;
  try {
    if (scope) co_await scope->prepare(processed);
    auto prepared = co_await _prepare_messages(std::move(processed), scope.get());
    Json formatted = _format_messages(prepared);
    // Capturing by reference is valid because the retry is awaited while this frame's locals are
    // still alive.
    auto attempt = [this, &formatted, &config] { return _count_input_tokens(formatted, config); };
    count = co_await vorn_core::retry(attempt, retry_config_);
  } catch (...) {
    failure = std::current_exception();
  }
  // The scope is closed on success and on failure, before any error is rethrown.
  if (scope) co_await scope->close();
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

boost::asio::awaitable<schema::ContextWindow> BaseLMInvoker::_get_context_window() {
  // Suspends once through the executor and then throws, so callers meet this error from an awaited
  // operation that has already suspended.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw RizurodezNotImplementedError("The model " + single_quoted(model_id()) +
                                     " does not support getting the context window. Use a model that supports it.");
}

boost::asio::awaitable<std::int64_t> BaseLMInvoker::_count_input_tokens(Json, Json) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw RizurodezNotImplementedError("The model " + single_quoted(model_id()) +
                                     " does not support counting input tokens. Use a model that supports it.");
}

}  // namespace vorn_rizurodez::lm_invoker
