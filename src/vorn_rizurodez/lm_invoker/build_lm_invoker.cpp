/*
 * Chooses and constructs the language-model invoker class for a model id's provider. Each
 * VORN_OPTION_BINDINGS line lists the constructor options that the settings may set for one class.
 * construct_as binds the settings into that class's options and calls its create. route pairs a
 * provider with the class name and that constructor, and the map collects these pairs.
 * build_lm_invoker first parses the id. For the Chat-Completions-compatible shortcut providers it
 * then fixes the base URL and resolves the key from the environment, before handing everything to
 * utils::build_invoker with the map.
 */
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/langchain_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/litellm_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/portkey_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/snowflake_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"
#include "vorn_rizurodez/utils/option_binding.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace {

using exceptions::RizurodezValueError;
using schema::ModelId;
using schema::ModelProvider;

// ---- each class's options by name ----

VORN_OPTION_BINDINGS(AnthropicLMInvoker, model_name, api_key, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, thinking, input_transformers,
                     output_transformers, input_transformer, output_transformer, client_config, content_policy)
VORN_OPTION_BINDINGS(AzureOpenAILMInvoker, azure_endpoint, azure_deployment, api_key, model_kwargs,
                     default_hyperparameters, tools, response_schema, output_analytics, retry_config, thinking,
                     input_transformers, output_transformers, input_transformer, output_transformer, client_config,
                     content_policy)
VORN_OPTION_BINDINGS(BedrockLMInvoker, model_name, access_key_id, secret_access_key, region_name, model_kwargs,
                     default_hyperparameters, tools, response_schema, output_analytics, retry_config,
                     input_transformers, output_transformers, input_transformer, output_transformer, client_config,
                     content_policy)
VORN_OPTION_BINDINGS(DatasaurLMInvoker, base_url, api_key, jwe_secret_or_config, model_kwargs, default_hyperparameters,
                     output_analytics, retry_config, citations, input_transformers, output_transformers,
                     input_transformer, output_transformer, client_config, content_policy)
VORN_OPTION_BINDINGS(DeepSeekLMInvoker, model_name, api_key, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, thinking, input_transformers,
                     output_transformers, client_config, content_policy)
VORN_OPTION_BINDINGS(GoogleLMInvoker, model_name, api_key, credentials_path, credentials_info, project_id, location,
                     model_kwargs, default_hyperparameters, tools, response_schema, output_analytics, retry_config,
                     thinking, data_stores, auto_upload, input_transformers, output_transformers, input_transformer,
                     output_transformer, client_config, content_policy, base_url)
VORN_OPTION_BINDINGS(LangChainLMInvoker, model, model_class_path, model_name, model_kwargs, default_hyperparameters,
                     tools, response_schema, output_analytics, retry_config, input_transformers, output_transformers,
                     input_transformer, output_transformer, client_config, content_policy)
VORN_OPTION_BINDINGS(LiteLLMLMInvoker, model_id, backend, base_url, api_key, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, input_transformers, output_transformers,
                     input_transformer, output_transformer, thinking, client_config, content_policy)
VORN_OPTION_BINDINGS(OpenAIChatCompletionsLMInvoker, model_name, api_key, base_url, model_kwargs,
                     default_hyperparameters, tools, response_schema, output_analytics, retry_config, thinking,
                     input_transformers, output_transformers, input_transformer, output_transformer, client_config,
                     include_raw_response, content_policy)
VORN_OPTION_BINDINGS(OpenAILMInvoker, model_name, api_key, base_url, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, thinking, image_generation, data_stores,
                     input_transformers, output_transformers, input_transformer, output_transformer, output_hooks,
                     streaming_hooks, client_config, content_policy)
VORN_OPTION_BINDINGS(OpenRouterLMInvoker, model_name, api_key, provider, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, thinking, input_transformers,
                     output_transformers, input_transformer, output_transformer, client_config, include_raw_response)
VORN_OPTION_BINDINGS(PortkeyLMInvoker, model_name, portkey_api_key, provider, api_key, config, provider_api_key,
                     custom_host, model_kwargs, default_hyperparameters, tools, response_schema, output_analytics,
                     retry_config, thinking, input_transformers, output_transformers, input_transformer,
                     output_transformer, client_config, content_policy)
VORN_OPTION_BINDINGS(SeaLionLMInvoker, model_name, api_key, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, input_transformers, output_transformers,
                     input_transformer, output_transformer, client_config, content_policy)
VORN_OPTION_BINDINGS(SnowflakeLMInvoker, model_name, base_url, api_key, model_kwargs, default_hyperparameters, tools,
                     response_schema, output_analytics, retry_config, input_transformers, output_transformers,
                     client_config, content_policy)
VORN_OPTION_BINDINGS(XAILMInvoker, model_name, api_key, model_kwargs, default_hyperparameters, tools, response_schema,
                     output_analytics, retry_config, thinking, input_transformers, output_transformers,
                     input_transformer, output_transformer, client_config, content_policy)

template <class Invoker>
std::shared_ptr<BaseLMInvoker> construct_as(const InvokerConfig& config, std::string_view class_name) {
  // The std::type_identity tag picks the option binding declared above for Invoker without
  // constructing one. The bound options then go to the class's own create.
  return Invoker::create(bind_options(std::type_identity<Invoker>{}, config, class_name));
}

// Each map entry carries the provider, the class name reported for it, and construct_as
// instantiated for that class. Several providers can point at the same class through separate
// entries.
template <class Invoker>
std::pair<ModelProvider, utils::InvokerClass<BaseLMInvoker>> route(ModelProvider provider, std::string_view name) {
  return {provider, {name, &construct_as<Invoker>}};
}

}  // namespace

// The function-local static is built on the first call, with thread-safe initialization, and the
// same map is returned afterwards. Eight providers share OpenAIChatCompletionsLMInvoker: ALIBABA,
// DEEPINFRA, GROQ, MOONSHOTAI, NOVITAAI, OPENAI_CHAT_COMPLETIONS, TOGETHERAI and ZAI. All of them
// except OPENAI_CHAT_COMPLETIONS are also in the shortcut table.
const utils::ProviderToInvokerMap<BaseLMInvoker>& PROVIDER_TO_LM_INVOKER_MAP() {
  static const utils::ProviderToInvokerMap<BaseLMInvoker> map{
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::ALIBABA, "OpenAIChatCompletionsLMInvoker"),
      route<AnthropicLMInvoker>(ModelProvider::ANTHROPIC, "AnthropicLMInvoker"),
      route<AzureOpenAILMInvoker>(ModelProvider::AZURE_OPENAI, "AzureOpenAILMInvoker"),
      route<BedrockLMInvoker>(ModelProvider::BEDROCK, "BedrockLMInvoker"),
      route<DatasaurLMInvoker>(ModelProvider::DATASAUR, "DatasaurLMInvoker"),
      route<DeepSeekLMInvoker>(ModelProvider::DEEPSEEK, "DeepSeekLMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::DEEPINFRA, "OpenAIChatCompletionsLMInvoker"),
      route<GoogleLMInvoker>(ModelProvider::GOOGLE, "GoogleLMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::GROQ, "OpenAIChatCompletionsLMInvoker"),
      route<LangChainLMInvoker>(ModelProvider::LANGCHAIN, "LangChainLMInvoker"),
      route<LiteLLMLMInvoker>(ModelProvider::LITELLM, "LiteLLMLMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::MOONSHOTAI, "OpenAIChatCompletionsLMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::NOVITAAI, "OpenAIChatCompletionsLMInvoker"),
      route<OpenAILMInvoker>(ModelProvider::OPENAI, "OpenAILMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::OPENAI_CHAT_COMPLETIONS, "OpenAIChatCompletionsLMInvoker"),
      route<OpenRouterLMInvoker>(ModelProvider::OPENROUTER, "OpenRouterLMInvoker"),
      route<PortkeyLMInvoker>(ModelProvider::PORTKEY, "PortkeyLMInvoker"),
      route<SeaLionLMInvoker>(ModelProvider::SEA_LION, "SeaLionLMInvoker"),
      route<SnowflakeLMInvoker>(ModelProvider::SNOWFLAKE, "SnowflakeLMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::TOGETHERAI, "OpenAIChatCompletionsLMInvoker"),
      route<XAILMInvoker>(ModelProvider::XAI, "XAILMInvoker"),
      route<OpenAIChatCompletionsLMInvoker>(ModelProvider::ZAI, "OpenAIChatCompletionsLMInvoker"),
  };
  // Callers hold a reference to the static, which lives until program exit.
  return map;
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(ModelIdInput model_id, Credentials credentials,
                                                std::optional<InvokerConfig> config) {
  // A string id is parsed by ModelId::from_string, so its parsing errors surface here, before any
  // provider lookup. An already built ModelId is moved out of the variant.
  ModelId id = std::holds_alternative<std::string>(model_id) ? ModelId::from_string(std::get<std::string>(model_id))
                                                              : std::get<ModelId>(std::move(model_id));

  // The Chat-Completions-compatible shortcut providers: this factory supplies their endpoint
  // (replacing any base URL in the settings) and reads their key variable itself, so that no
  // other provider's key (OPENAI_API_KEY above all) is ever sent to their endpoint.
  const auto& shortcuts = OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG();
  // This is a linear search over the shortcut table by provider. OPENAI_CHAT_COMPLETIONS has no
  // row in the table, so it skips this block and keeps whatever base URL the settings give.
  auto shortcut = std::find_if(shortcuts.begin(), shortcuts.end(),
                               [&](const CompatibleProviderConfig& entry) { return entry.provider == id.provider; });
  if (shortcut != shortcuts.end()) {
    // The settings map is created when absent so the base URL can be written into it. Any
    // "base_url" the caller put in the settings is overwritten.
    if (!config) config.emplace();
    (*config)["base_url"] = std::string(shortcut->base_url);
    // The environment is read only when no credentials were passed. For example, explicit empty
    // text "" is not none, so the variable is never consulted, and the check below throws.
    if (credentials.is_none()) {
      // getenv returns null for an unset variable, which leaves the credentials as none. A
      // variable that is set but empty becomes empty text, which the emptiness check then rejects.
      if (const char* from_environment = std::getenv(std::string(shortcut->api_key_env).c_str())) {
        credentials = Credentials(std::string(from_environment));
      }
    }
    // Three cases count as empty: no credentials at all, an empty string, or an empty field map.
    // Any of them throws before an invoker is built.
    const bool is_empty = credentials.is_none() || (credentials.text() && credentials.text()->empty()) ||
                          (credentials.fields() && credentials.fields()->empty());
    if (is_empty) {
      // The message names the provider's own variable, for example GROQ_API_KEY for GROQ, rather
      // than a generic key name.
      throw RizurodezValueError("The credentials are missing. Provide credentials or set the " +
                                pystyle::repr(std::string(shortcut->api_key_env)) + " environment variable and retry.");
    }
  }
  // Shortcut providers reach this point with their base URL set and non-empty credentials. All
  // other providers pass through with their credentials and settings unchanged.
  return utils::build_invoker<BaseLMInvoker>(std::move(id), credentials, std::move(config), PROVIDER_TO_LM_INVOKER_MAP());
}

}  // namespace vorn_rizurodez::lm_invoker
