/*
 * Builds the SEA-LION invoker on the Chat Completions invoker. The public constructor resolves the
 * key first and then delegates to a private one. That one fixes the model id, traits and shared
 * options, then registers a client at `SEA_LION_URL`. `create` calls `initialize` after
 * construction.
 */
#include "vorn_rizurodez/lm_invoker/sea_lion_lm_invoker.hpp"

#include <typeinfo>
#include <utility>

#include "vorn_rizurodez/lm_invoker/provider_support.hpp"

namespace vorn_rizurodez::lm_invoker {

SeaLionLMInvoker::SeaLionLMInvoker(ConstructionKey, Options options)
    : SeaLionLMInvoker(_resolve_provider_api_key(options.api_key, "SEA_LION_API_KEY"), std::move(options)) {}

SeaLionLMInvoker::SeaLionLMInvoker(std::string api_key, Options&& options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::SEA_LION, .name = options.model_name},
          [] {
            // Starts from the Chat Completions defaults and empties only the inline attachment
            // set, so attachments can still arrive through the URL set.
            InvokerTraits traits = chat_completions_traits("SeaLionLMInvoker");
            traits.supported_attachments = {};
            return traits;
          }(),
          invoker_options<SharedOptions>(options)) {
  // Runs after the base is built, so the client is registered on a fully constructed invoker.
  _register_client(options.model_kwargs, Json(std::move(api_key)), std::string(SEA_LION_URL));
}

std::shared_ptr<BaseLMInvoker> SeaLionLMInvoker::_shallow_copy() const {
  // A subclass falls back to the base copy, because copying it as `SeaLionLMInvoker` would slice
  // off its own state.
  if (typeid(*this) != typeid(SeaLionLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<SeaLionLMInvoker>(new SeaLionLMInvoker(*this));
}

std::shared_ptr<SeaLionLMInvoker> SeaLionLMInvoker::create(Options options) {
  auto invoker = std::make_shared<SeaLionLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

}  // namespace vorn_rizurodez::lm_invoker
