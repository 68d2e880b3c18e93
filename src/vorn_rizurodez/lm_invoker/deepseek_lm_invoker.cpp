/*
 * Adapts the shared Chat Completions invoker to DeepSeek. Construction resolves the API key and
 * registers a client at DEEPSEEK_URL. _build_config then assembles the per-request pieces: tools,
 * a forced tool for a response schema, thinking settings and an explicit thinking switch. The
 * three _process_ overrides read each reply into an LMOutput. Because a response schema becomes a
 * forced function tool, _process_tool_call must treat tool calls as structured answers whenever a
 * schema is set. create is the entry point: it constructs the invoker and then calls initialize
 * before handing it out.
 */
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"

#include <typeinfo>
#include <utility>
#include <vector>

#include "pystyle/json.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"

namespace vorn_rizurodez::lm_invoker {

using DeepSeekKey = deepseek_schema::Key;
using DeepSeekInputType = deepseek_schema::InputType;
using schema::LMOutput;
namespace chat_key = openai_chat_completions_schema;

namespace deepseek_detail {

// Returns a reference to one static null Json when the value is not an object or lacks the key.
// Callers can therefore chain lookups, such as usage details inside usage, without checking each
// level, and the reference stays valid for the program's lifetime.
const Json& deepseek_field(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

}  // namespace deepseek_detail

using deepseek_detail::deepseek_field;

// Delegates so the key is resolved from options.api_key or the DEEPSEEK_API_KEY variable first.
// std::move only casts here, so the options are still whole when the key is read.
DeepSeekLMInvoker::DeepSeekLMInvoker(ConstructionKey, Options options)
    : DeepSeekLMInvoker(_resolve_provider_api_key(options.api_key, "DEEPSEEK_API_KEY"), std::move(options)) {}

DeepSeekLMInvoker::DeepSeekLMInvoker(std::string api_key, Options&& options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::DEEPSEEK, .name = options.model_name},
          [] {
            // Inline attachments are refused; images and videos by URL pass.
            InvokerTraits traits = chat_completions_traits("DeepSeekLMInvoker");
            traits.supported_attachments = {};
            return traits;
          }(),
          SharedOptions{.default_hyperparameters = std::move(options.default_hyperparameters),
                        .tools = std::move(options.tools),
                        .response_schema = std::move(options.response_schema),
                        .output_analytics = options.output_analytics,
                        .retry_config = std::move(options.retry_config),
                        .input_transformers = std::move(options.input_transformers),
                        .output_transformers = std::move(options.output_transformers),
                        .thinking = std::move(options.thinking),
                        .client_config = std::move(options.client_config),
                        .content_policy = std::move(options.content_policy)}) {
  // model_kwargs was not moved into SharedOptions above, so it is still intact when the client is
  // registered.
  _register_client(options.model_kwargs, Json(std::move(api_key)), std::string(DEEPSEEK_URL));
}

std::shared_ptr<BaseLMInvoker> DeepSeekLMInvoker::_shallow_copy() const {
  // A subclass that does not override this falls back to the base copy, so a derived object is
  // never sliced into a plain DeepSeekLMInvoker.
  if (typeid(*this) != typeid(DeepSeekLMInvoker)) return BaseLMInvoker::_shallow_copy();
  // Uses new rather than make_shared because the copy constructor is protected and make_shared
  // cannot reach it.
  return std::shared_ptr<DeepSeekLMInvoker>(new DeepSeekLMInvoker(*this));
}

std::shared_ptr<DeepSeekLMInvoker> DeepSeekLMInvoker::create(Options options) {
  auto invoker = std::make_shared<DeepSeekLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

void DeepSeekLMInvoker::_build_config() {
  // A schema counts only if it is present and is not an empty object, so {} behaves as no schema
  // while any non-object value still counts.
  const bool has_schema = response_schema() && !(response_schema()->is_object() && response_schema()->empty());
  // A schema and tools cannot coexist, because the schema itself takes over the tools entry below.
  if (has_schema && !tools().empty()) {
    throw exceptions::RizurodezValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  Json config = Json::object();
  Json formatted_tools = Json::array();
  for (const auto& tool : tools()) formatted_tools.push_back(_format_tool(tool));
  // When there are no tools, the tools key is left out of the config entirely.
  if (!formatted_tools.empty()) config[DeepSeekKey::TOOLS] = std::move(formatted_tools);
  if (has_schema) {
    // The schema's answer comes as the call of one forced tool named by its title.
    const Json& title = deepseek_field(*response_schema(), chat_key::Key::TITLE);
    vorn_core::Tool schema_tool;
    // A schema titled Weather yields a tool named Weather; a missing, non-string or empty title
    // falls back to response_schema. The description simply repeats the name.
    schema_tool.name = title.is_string() && !title.get_ref<const std::string&>().empty() ? title.get<std::string>()
                                                                                        : std::string("response_schema");
    schema_tool.description = schema_tool.name;
    schema_tool.input_schema = *response_schema();
    // This replaces the tools entry, and the check above guarantees that no user tool is lost.
    config[DeepSeekKey::TOOLS] = Json::array({_format_tool(schema_tool)});
    // tool_choice forces the model to call that one function, so its arguments carry the answer.
    config[DeepSeekKey::TOOL_CHOICE] = Json{{DeepSeekKey::TYPE, DeepSeekInputType::FUNCTION}, {DeepSeekKey::FUNCTION, Json{{DeepSeekKey::NAME, schema_tool.name}}}};
  }
  if (thinking().enabled) {
    if (thinking().kwargs.is_object()) {
      // Thinking kwargs are copied to the config's top level and may overwrite keys written
      // earlier. The separate effort is written after them, so it overrides a same-named kwarg.
      for (const auto& [key, value] : thinking().kwargs.items()) config[key] = value;
    }
    if (thinking().effort) config[DeepSeekKey::REASONING_EFFORT] = *thinking().effort;
  }
  // operator[] creates extra_body when it is absent, and any non-object value, for example one set
  // by thinking kwargs, is replaced with an empty object.
  Json& extra_body = config[DeepSeekKey::EXTRA_BODY];
  if (!extra_body.is_object()) extra_body = Json::object();
  // A thinking entry already in extra_body is kept; otherwise the switch is always written
  // explicitly, as enabled or disabled.
  if (!extra_body.contains(DeepSeekKey::THINKING)) {
    extra_body[DeepSeekKey::THINKING] = Json{{DeepSeekKey::TYPE, thinking().enabled ? DeepSeekInputType::ENABLED : DeepSeekInputType::DISABLED}};
  }
  mutable_builtin_config() = std::move(config);
}

void DeepSeekLMInvoker::_process_tool_call(const Json& message, LMOutput& output) const {
  const Json& calls = deepseek_field(message, chat_key::Key::TOOL_CALLS);
  // A missing, non-array or empty tool_calls list adds nothing to the output.
  if (!calls.is_array() || calls.empty()) return;
  // Any present schema, even an empty object, routes the calls to structured output here.
  if (response_schema()) {
    // Every call of the message answers the schema; its arguments are read leniently.
    std::vector<schema::StructuredOutput> structured;
    for (const auto& call : calls) {
      const Json& arguments = deepseek_field(deepseek_field(call, DeepSeekKey::FUNCTION), chat_key::Key::ARGUMENTS);
      std::optional<Json> parsed =
          pystyle::loads_lenient(arguments.is_string() ? arguments.get_ref<const std::string&>() : std::string());
      // Arguments that are missing, non-string or unparseable become a null structured output
      // rather than an error, so each call still yields exactly one entry.
      structured.emplace_back(_extract_structured_output(parsed ? std::move(*parsed) : Json(nullptr)));
    }
    // All entries are added together, in the order the calls arrived.
    output.add_structured(std::move(structured));
    return;
  }
  std::vector<schema::ToolCall> tool_calls;
  for (const auto& call : calls) tool_calls.push_back(_build_tool_call(call));
  output.add_tool_call(std::move(tool_calls));
}

void DeepSeekLMInvoker::_process_text(const Json& message, LMOutput& output) const {
  const Json& content = deepseek_field(message, chat_key::Key::CONTENT);
  // Content that is null, empty or not a string adds no text.
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) output.add_text(content.get<std::string>());
}

void DeepSeekLMInvoker::_process_analytics(const Json& response, LMOutput& output) const {
  const Json& choices = deepseek_field(response, chat_key::Key::CHOICES);
  if (choices.is_array() && !choices.empty()) {
    // Only the first choice's finish reason is recorded, and it replaces the whole finish_details
    // value.
    const Json& finish_reason = deepseek_field(choices.front(), DeepSeekKey::FINISH_REASON);
    if (finish_reason.is_string() && !finish_reason.get_ref<const std::string&>().empty()) {
      output.finish_details = Json{{DeepSeekKey::FINISH_REASON, finish_reason}};
    }
  }
  const Json& usage = deepseek_field(response, DeepSeekKey::USAGE);
  // Token usage is skipped when it is absent or empty, or when the output's usage has already been
  // marked invalid.
  if (!usage.is_object() || usage.empty() || usage_marked_invalid(output)) return;
  // Cached tokens come from DeepSeek's own prompt-cache-hit count. An absent completion-details
  // object reaches _usage_count as the static null from deepseek_field.
  record_token_usage(output,
                     {.input_tokens = _usage_count(usage, chat_key::Key::PROMPT_TOKENS),
                      .output_tokens = _usage_count(usage, chat_key::Key::COMPLETION_TOKENS),
                      .cached_tokens = _usage_count(usage, DeepSeekKey::PROMPT_CACHE_HIT_TOKENS),
                      .thinking_tokens = _usage_count(deepseek_field(usage, chat_key::Key::COMPLETION_TOKENS_DETAILS),
                                                      chat_key::Key::REASONING_TOKENS)},
                     _logger(), model_id());
}

}  // namespace vorn_rizurodez::lm_invoker
