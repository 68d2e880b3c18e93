/*
 * Registers each embedding invoker class under its provider and builds invokers through the shared
 * build_invoker. For each class, VORN_OPTION_BINDINGS lists the Options fields that a config may
 * set by name. construct_as binds a config into that Options type and builds the invoker either
 * with the class's own create or with BaseEMInvoker::create. route pairs a provider with the class
 * name and that constructor, and PROVIDER_TO_EM_INVOKER_MAP gathers the pairs once.
 */
#include "vorn_rizurodez/em_invoker/build_em_invoker.hpp"

#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/twelvelabs_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"
#include "vorn_rizurodez/utils/option_binding.hpp"

namespace vorn_rizurodez::em_invoker {

namespace {

using schema::ModelProvider;

// Each list names the Options fields of its class that a config entry may set; the names must
// match the struct's fields.
VORN_OPTION_BINDINGS(BedrockEMInvoker, model_name, access_key_id, secret_access_key, region_name, model_kwargs,
                     control_plane_kwargs, default_hyperparameters, retry_config, truncation_config, vector_fuser,
                     client_config, content_policy)
VORN_OPTION_BINDINGS(LangChainEMInvoker, model, model_class_path, model_name, model_kwargs, default_hyperparameters,
                     retry_config, truncation_config, vector_fuser, client_config, content_policy)
VORN_OPTION_BINDINGS(SnowflakeEMInvoker, model_name, connection_config, connector, default_hyperparameters,
                     retry_config, truncation_config, vector_fuser, client_config, content_policy)
VORN_OPTION_BINDINGS(TwelveLabsEMInvoker, model_name, api_key, model_kwargs, sleeper, default_hyperparameters,
                     retry_config, truncation_config, vector_fuser, client_config, content_policy)
VORN_OPTION_BINDINGS(VLLMEMInvoker, model_name, base_url, api_key, model_kwargs, default_hyperparameters, retry_config,
                     truncation_config, vector_fuser, client_config, content_policy)

template <class Invoker>
std::shared_ptr<BaseEMInvoker> construct_as(const InvokerConfig& config, std::string_view class_name) {
  // Converts the config's named entries into the class's Options, using class_name in any error it
  // raises.
  auto options = bind_options(std::type_identity<Invoker>{}, config, class_name);
  // A class with a factory of its own (one that prepares its model first) is built by it.
  if constexpr (requires { Invoker::create(std::move(options)); }) {
    return Invoker::create(std::move(options));
  } else {
    return BaseEMInvoker::create<Invoker>(std::move(options));
  }
}

template <class Invoker>
std::pair<ModelProvider, utils::InvokerClass<BaseEMInvoker>> route(ModelProvider provider, std::string_view name) {
  // Stores a plain function pointer to the instantiation for this class, so the map holds no state
  // per entry.
  return {provider, {name, &construct_as<Invoker>}};
}

}  // namespace

const utils::ProviderToInvokerMap<BaseEMInvoker>& PROVIDER_TO_EM_INVOKER_MAP() {
  // A function-local static, built once on first use with thread-safe initialisation, so every
  // later call returns the same map.
  static const utils::ProviderToInvokerMap<BaseEMInvoker> map{
      route<BedrockEMInvoker>(ModelProvider::BEDROCK, "BedrockEMInvoker"),
      route<LangChainEMInvoker>(ModelProvider::LANGCHAIN, "LangChainEMInvoker"),
      route<SnowflakeEMInvoker>(ModelProvider::SNOWFLAKE, "SnowflakeEMInvoker"),
      route<TwelveLabsEMInvoker>(ModelProvider::TWELVELABS, "TwelveLabsEMInvoker"),
      route<VLLMEMInvoker>(ModelProvider::VLLM, "VLLMEMInvoker"),
  };
  return map;
}

std::shared_ptr<BaseEMInvoker> build_em_invoker(ModelIdInput model_id, Credentials credentials,
                                                std::optional<InvokerConfig> config) {
  // All provider lookup, id parsing and option binding happen in build_invoker, which uses this
  // map to find the class.
  return utils::build_invoker<BaseEMInvoker>(std::move(model_id), credentials, std::move(config),
                                             PROVIDER_TO_EM_INVOKER_MAP());
}

}  // namespace vorn_rizurodez::em_invoker
