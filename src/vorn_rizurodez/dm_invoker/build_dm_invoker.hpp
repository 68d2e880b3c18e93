#pragma once
// [BETA] Builds a decision-model invoker of the right provider class from a model id,
// optional credentials and a map of constructor settings.
//
//   auto invoker = build_dm_invoker("openai/gpt-6-luna", key);
//   auto local = build_dm_invoker("vozada/http://localhost:9000:team/model-a", std::nullopt,
//                                 InvokerConfig{{"decider_factory", KwargValue::object(factory)}});
//
// The settings are the class's constructor options by name, as for `build_lm_invoker`.
// Credentials go in `credentials` (a text becomes `api_key`), never in the settings, which
// are logged.

#include <memory>
#include <optional>

#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::dm_invoker {

using utils::Credentials;
using utils::InvokerConfig;
using utils::KwargValue;
using utils::ModelIdInput;

// The decision invoker class of each provider, in the order a refusal lists them.
const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP();

// Throws RizurodezValueError for a malformed id or a provider outside the table (listing
// "vozada", "openai", "openrouter", "perplexity", "zivurovo"), RizurodezTypeError for a
// setting the class does not take, and the constructor's errors.
std::shared_ptr<BaseDMInvoker> build_dm_invoker(ModelIdInput model_id, Credentials credentials = {},
                                                std::optional<InvokerConfig> config = std::nullopt);

}  // namespace vorn_rizurodez::dm_invoker
