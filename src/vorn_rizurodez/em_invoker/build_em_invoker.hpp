#pragma once
// Builds an embedding-model invoker of the right provider class from a model id, optional
// credentials and a map of constructor settings.
//
//   auto invoker = build_em_invoker("openai/text-embedding-3-small");         // key from OPENAI_API_KEY
//   auto local = build_em_invoker("vllm/http://localhost:8000/v1:bge-m3");
//   auto bedrock = build_em_invoker("bedrock/cohere.embed-english-v3",
//                                   Json{{"access_key_id", id}, {"secret_access_key", secret}});
//
// The settings are the class's constructor options by name, as for `build_lm_invoker`:
// JSON values, or live objects with `KwargValue::object`. Credentials go in `credentials`,
// never in the settings, which are logged.

#include <memory>
#include <optional>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::em_invoker {

using utils::Credentials;
using utils::InvokerConfig;
using utils::KwargValue;
using utils::ModelIdInput;

// The embedding invoker class of each provider, in the order a refusal lists them.
const utils::ProviderToInvokerMap<BaseEMInvoker>& PROVIDER_TO_EM_INVOKER_MAP();

// The invoker of the class registered for the id's provider. Throws RizurodezValueError for
// a provider without an embedding invoker (listing those that have one), the model id's
// parsing errors, RizurodezTypeError for a setting the class does not take, and whatever
// the class's constructor raises.
std::shared_ptr<BaseEMInvoker> build_em_invoker(ModelIdInput model_id, Credentials credentials = {},
                                                std::optional<InvokerConfig> config = std::nullopt);

}  // namespace vorn_rizurodez::em_invoker
