#pragma once
// Builds a language-model invoker of the right provider class from a model id, optional
// credentials and a map of constructor settings.
//
//   auto invoker = build_lm_invoker("openai/gpt-5-nano");                  // key from OPENAI_API_KEY
//   auto local = build_lm_invoker("openai/http://localhost:8000/v1:my-model", "placeholder-key",
//                                 InvokerConfig{{"default_hyperparameters", Json{{"temperature", 0.2}}},
//                                               {"tools", KwargValue::object(std::vector<LMTool>{weather})}});
//   auto azure = build_lm_invoker("azure-openai/https://res.openai.azure.com/openai/v1:my-deployment", key);
//
// The settings are the invoker class's constructor options by name. JSON values are read
// as the option's JSON form; live objects (tools with functions, a retry or client
// configuration, hooks) go in as `KwargValue::object(value)` of the option's own type. A
// name the class does not take, or a value of the wrong type, is a RizurodezTypeError.
//
// Credentials belong in `credentials`, never in the settings: the settings are logged
// (without "api_key" and "client_config") before the credentials are merged in.

#include <memory>
#include <optional>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

using utils::Credentials;
using utils::InvokerConfig;
using utils::KwargValue;
using utils::ModelIdInput;

// The language-model invoker class of each provider, in the order a refusal lists them.
const utils::ProviderToInvokerMap<BaseLMInvoker>& PROVIDER_TO_LM_INVOKER_MAP();

// The invoker of the class registered for the id's provider. Throws RizurodezValueError for
// a provider without an invoker class (listing those that have one), the model id's
// parsing errors, RizurodezTypeError for a setting the class does not take, and whatever
// the class's constructor raises.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(ModelIdInput model_id, Credentials credentials = {},
                                                std::optional<InvokerConfig> config = std::nullopt);

}  // namespace vorn_rizurodez::lm_invoker
