/*
 * Configures an invoker for the OpenRouter gateway on top of the Chat Completions invoker. The
 * public constructor resolves the API key and delegates to a private one. That constructor builds
 * the base with web search as the only advertised native tool, turns the provider argument into a
 * preference object and registers the client. `_build_config` extends the base's built-in request
 * config with the formatted native tools and, when non-empty, the provider object.
 * `_process_citations` turns the annotations of each choice of a response into citations on the
 * output.
 */
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"

#include <typeinfo>
#include <utility>
#include <vector>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"

namespace vorn_rizurodez::lm_invoker {

using OpenRouterKey = openrouter_schema::Key;
using OpenRouterInputType = openrouter_schema::InputType;
using schema::LMOutput;

namespace openrouter_detail {

// Looks up a key without throwing: a non-object input and a missing key both give a reference to
// one shared static null, so lookups can be chained on nested objects, e.g. a choice without a
// message yields null for its annotations.
const Json& openrouter_field(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Null, false, and empty objects, arrays and strings are falsy; every number, 0 included, falls
// through to the last return and counts as true.
bool is_truthy_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_object() || value.is_array() || value.is_string()) return !value.empty();
  if (value.is_boolean()) return value.get<bool>();
  return true;
}

}  // namespace openrouter_detail

// The key is resolved in the initializer before delegating, so the private constructor receives it
// as a plain string while `options` is still intact.
OpenRouterLMInvoker::OpenRouterLMInvoker(ConstructionKey, Options options)
    : OpenRouterLMInvoker(_resolve_provider_api_key(options.api_key, "OPENROUTER_API_KEY"), std::move(options)) {}

// `options.model_name` is read for the model id before any field is moved from; `provider` and
// `model_kwargs` are used after the base is built, and neither is among the moved fields, so they
// still hold the caller's values.
OpenRouterLMInvoker::OpenRouterLMInvoker(std::string api_key, Options&& options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::OPENROUTER, .name = options.model_name},
          [] {
            // Starts from the shared Chat Completions traits and replaces the native tool list, so
            // web search is the only native tool this invoker advertises.
            InvokerTraits traits = chat_completions_traits("OpenRouterLMInvoker");
            traits.supported_native_tools = {schema::NativeToolType::WEB_SEARCH};
            return traits;
          }(),
          SharedOptions{.default_hyperparameters = std::move(options.default_hyperparameters),
                        .tools = std::move(options.tools),
                        .response_schema = std::move(options.response_schema),
                        .output_analytics = options.output_analytics,
                        .retry_config = std::move(options.retry_config),
                        .input_transformers = std::move(options.input_transformers),
                        .output_transformers = std::move(options.output_transformers),
                        .input_transformer = std::move(options.input_transformer),
                        .output_transformer = std::move(options.output_transformer),
                        .thinking = std::move(options.thinking),
                        .client_config = std::move(options.client_config),
                        .include_raw_response = options.include_raw_response}),
      provider_config_(utils::build_openrouter_provider_config(options.provider)) {
  _register_client(options.model_kwargs, Json(std::move(api_key)), std::string(OPENROUTER_URL));
}

std::shared_ptr<BaseLMInvoker> OpenRouterLMInvoker::_shallow_copy() const {
  // Copying a derived object as OpenRouterLMInvoker would slice it, so any other dynamic type
  // falls back to the base copy; the exact type goes through `new` because make_shared cannot
  // reach the protected copy constructor.
  if (typeid(*this) != typeid(OpenRouterLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<OpenRouterLMInvoker>(new OpenRouterLMInvoker(*this));
}

std::shared_ptr<OpenRouterLMInvoker> OpenRouterLMInvoker::create(Options options) {
  auto invoker = std::make_shared<OpenRouterLMInvoker>(ConstructionKey{}, std::move(options));
  // `initialize` is called only once the object is fully built and owned by a shared_ptr.
  invoker->initialize();
  return invoker;
}

void OpenRouterLMInvoker::_build_config() {
  // The base fills the config first; native tools are appended to whatever list it left under the
  // tools key, a non-array value there is replaced by a new array, and with no native tools the
  // key is not touched.
  OpenAIChatCompletionsLMInvoker::_build_config();
  Json& config = mutable_builtin_config();
  for (const auto& tool : native_tools()) {
    Json& listed = config[OpenRouterKey::TOOLS];
    if (!listed.is_array()) listed = Json::array();
    listed.push_back(_format_native_tool(tool));
  }
  // A null or empty provider object adds nothing; otherwise it goes under extra_body's provider
  // key, keeping other extra_body entries unless extra_body is not an object, in which case it is
  // replaced.
  if (openrouter_detail::is_truthy_value(provider_config_)) {
    Json& extra_body = config[OpenRouterKey::EXTRA_BODY];
    if (!extra_body.is_object()) extra_body = Json::object();
    extra_body[OpenRouterKey::PROVIDER] = provider_config_;
  }
}

// The type is always web search; only kwargs holding Json are copied into parameters, and an empty
// set leaves the key out, e.g. one Json kwarg n=3 gives {type, parameters: {n: 3}}.
Json OpenRouterLMInvoker::_format_native_tool(const schema::NativeTool& tool) {
  Json record = Json::object();
  record[OpenRouterKey::TYPE] = OpenRouterInputType::WEB_SEARCH;
  Json parameters = Json::object();
  for (const auto& [name, arg] : tool.kwargs) {
    if (const auto* value = std::get_if<Json>(&arg)) parameters[name] = *value;
  }
  if (!parameters.empty()) record[OpenRouterKey::PARAMETERS] = std::move(parameters);
  return record;
}

void OpenRouterLMInvoker::_process_citations(const Json& response, LMOutput& output) const {
  std::vector<vorn_core::Chunk> citations;
  const Json& choices = openrouter_detail::openrouter_field(response, "choices");
  if (choices.is_array()) {
    for (const auto& choice : choices) {
      // A full response keeps annotations in message, a streamed chunk in delta; delta is read
      // when message is missing or empty.
      const Json& message = openrouter_detail::openrouter_field(choice, OpenRouterKey::MESSAGE);
      const Json& holder = openrouter_detail::is_truthy_value(message) ? message
                                                                       : openrouter_detail::openrouter_field(choice, OpenRouterKey::DELTA);
      const Json& annotations = openrouter_detail::openrouter_field(holder, OpenRouterKey::ANNOTATIONS);
      if (!annotations.is_array()) continue;
      for (const auto& annotation : annotations) {
        if (!annotation.is_object()) continue;
        vorn_core::Chunk citation;
        // Content gets the annotation's type value (null when absent) and metadata the whole
        // annotation object.
        citation.content = openrouter_detail::openrouter_field(annotation, OpenRouterKey::TYPE);
        citation.metadata = annotation;
        citations.push_back(std::move(citation));
      }
    }
  }
  // Citations from all choices are added in one call; a response with none leaves the output
  // untouched.
  if (!citations.empty()) output.add_citation(std::move(citations));
}

}  // namespace vorn_rizurodez::lm_invoker
