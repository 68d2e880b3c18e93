#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"

#include <typeinfo>
#include <utility>

namespace vorn_rizurodez::lm_invoker {

SeaLionLMInvoker::SeaLionLMInvoker(ConstructionKey, Options options)
    : SeaLionLMInvoker(_resolve_provider_api_key(options.api_key, "SEA_LION_API_KEY"), std::move(options)) {}

SeaLionLMInvoker::SeaLionLMInvoker(std::string api_key, Options&& options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::SEA_LION, .name = options.model_name},
          [] {
            InvokerTraits traits = chat_completions_traits("SeaLionLMInvoker");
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
                        .input_transformer = std::move(options.input_transformer),
                        .output_transformer = std::move(options.output_transformer),
                        .thinking = false,
                        .client_config = std::move(options.client_config),
                        .content_policy = std::move(options.content_policy)}) {
  _register_client(options.model_kwargs, Json(std::move(api_key)), std::string(SEA_LION_URL));
}

std::shared_ptr<BaseLMInvoker> SeaLionLMInvoker::_shallow_copy() const {
  if (typeid(*this) != typeid(SeaLionLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<SeaLionLMInvoker>(new SeaLionLMInvoker(*this));
}

std::shared_ptr<SeaLionLMInvoker> SeaLionLMInvoker::create(Options options) {
  auto invoker = std::make_shared<SeaLionLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

}  // namespace vorn_rizurodez::lm_invoker
