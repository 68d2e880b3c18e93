#pragma once
// The one-call way to a working request processor from plain settings.
//
//   auto processor = build_lm_request_processor("openai/gpt-5-nano", {
//       .credentials = api_key,
//       .config = InvokerConfig{{"default_hyperparameters", Json{{"temperature", 0.2}}}},
//       .system_template = "You answer in {language}.",
//       .user_template = "{question}",
//       .prompt_builder_kwargs = PromptBuilderKwargs{.key_defaults = KeyDefaults{{"language", "English"}}},
//   });
//
// The prompt builder is made first, so a prompt that cannot be built stops the call before
// any provider class is chosen, any credential is read or any configuration is logged.
// Credentials go only through `credentials`: the invoker factory logs the configuration.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"

namespace vorn_rizurodez::request_processor {

// The prompt builder's settings besides its two templates.
using lm_invoker::operations::PromptBuilderKwargs;

struct BuildLMRequestProcessorOptions {
  lm_invoker::Credentials credentials;                    // none: the provider's environment variable
  std::optional<lm_invoker::InvokerConfig> config;        // the invoker's constructor settings
  std::string system_template;
  std::string user_template;
  std::optional<PromptBuilderKwargs> prompt_builder_kwargs;
};

// A new plain `LMRequestProcessor` with a new prompt builder and a new invoker. Throws the
// prompt builder's errors (both templates empty, a template its strategy cannot read) and
// then the invoker factory's.
std::shared_ptr<LMRequestProcessor> build_lm_request_processor(lm_invoker::ModelIdInput model_id,
                                                               BuildLMRequestProcessorOptions options = {});

}  // namespace vorn_rizurodez::request_processor
