/*
 * Builds decision-model invokers from a provider-keyed table of class names and constructors. Per
 * class, VORN_OPTION_BINDINGS lists the option fields that settings may fill; construct_as binds a
 * settings map into those options and calls the class's create; route pairs a provider with the
 * class name and that constructor. The table is built once and handed, with the id, credentials
 * and settings, to utils::build_invoker.
 */
#include "vorn_rizurodez/dm_invoker/build_dm_invoker.hpp"

#include "vorn_rizurodez/dm_invoker/openai_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/openrouter_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/perplexity_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/vozada_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/zivurovo_dm_invoker.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"
#include "vorn_rizurodez/utils/option_binding.hpp"

namespace vorn_rizurodez::dm_invoker {

namespace {

using schema::ModelProvider;

// Each list names the option fields a settings key may fill for that class; any other key is the
// header's RizurodezTypeError.
VORN_OPTION_BINDINGS(VozAdaDMInvoker, model_name, base_url, api_key, model_kwargs, decider_kwargs,
                     default_hyperparameters, retry_config, client_config, decider_factory)
VORN_OPTION_BINDINGS(OpenAIDMInvoker, model_name, api_key, model_kwargs, default_hyperparameters, retry_config,
                     client_config)
VORN_OPTION_BINDINGS(OpenRouterDMInvoker, model_name, api_key, provider, default_hyperparameters, retry_config,
                     client_config, model_kwargs)
VORN_OPTION_BINDINGS(PerplexityDMInvoker, model_name, api_key, default_hyperparameters, retry_config, client_config,
                     model_kwargs, decisions_endpoint)
VORN_OPTION_BINDINGS(ZivuRovoDMInvoker, model_name, api_key, default_hyperparameters, retry_config, client_config,
                     model_kwargs)

template <class Invoker>
std::shared_ptr<BaseDMInvoker> construct_as(const InvokerConfig& config, std::string_view class_name) {
  // The type_identity tag picks this class's bindings by overload without needing an Invoker
  // value; class_name goes to bind_options too.
  return Invoker::create(bind_options(std::type_identity<Invoker>{}, config, class_name));
}

// One table entry: the provider, the class name and construct_as for that class.
template <class Invoker>
std::pair<ModelProvider, utils::InvokerClass<BaseDMInvoker>> route(ModelProvider provider, std::string_view name) {
  return {provider, {name, &construct_as<Invoker>}};
}

}  // namespace

const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP() {
  // Entry order sets the order in which a refusal lists providers.
  static const utils::ProviderToInvokerMap<BaseDMInvoker> map{
      route<VozAdaDMInvoker>(ModelProvider::VOZADA, "VozAdaDMInvoker"),
      route<OpenAIDMInvoker>(ModelProvider::OPENAI, "OpenAIDMInvoker"),
      route<OpenRouterDMInvoker>(ModelProvider::OPENROUTER, "OpenRouterDMInvoker"),
      route<PerplexityDMInvoker>(ModelProvider::PERPLEXITY, "PerplexityDMInvoker"),
      route<ZivuRovoDMInvoker>(ModelProvider::ZIVUROVO, "ZivuRovoDMInvoker"),
  };
  return map;
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(ModelIdInput model_id, Credentials credentials,
                                                std::optional<InvokerConfig> config) {
  return utils::build_invoker<BaseDMInvoker>(std::move(model_id), credentials, std::move(config),
                                             PROVIDER_TO_DM_INVOKER_MAP());
}

}  // namespace vorn_rizurodez::dm_invoker
