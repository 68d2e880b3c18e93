/*
 * Builds a plain request processor from plain settings: a prompt builder from the two templates
 * and the builder settings, then an invoker from the model id, credentials and configuration, both
 * handed to a new `LMRequestProcessor`.
 */
#include "vorn_rizurodez/request_processor/build_lm_request_processor.hpp"

#include <utility>

namespace vorn_rizurodez::request_processor {

std::shared_ptr<LMRequestProcessor> build_lm_request_processor(lm_invoker::ModelIdInput model_id,
                                                               BuildLMRequestProcessorOptions options) {
  // Absent builder settings become a default-constructed set, whose fields are then moved out one
  // by one.
  PromptBuilderKwargs prompt_settings = options.prompt_builder_kwargs.value_or(PromptBuilderKwargs{});
  auto prompt_builder = std::make_shared<PromptBuilder>(PromptBuilder::Options{
      .system_template = std::move(options.system_template),
      .user_template = std::move(options.user_template),
      .key_defaults = std::move(prompt_settings.key_defaults),
      .history_formatter = std::move(prompt_settings.history_formatter),
      .use_jinja = prompt_settings.use_jinja,
      .jinja_env = std::move(prompt_settings.jinja_env)});
  auto lm_invoker =
      lm_invoker::build_lm_invoker(std::move(model_id), std::move(options.credentials), std::move(options.config));
  return std::make_shared<LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker));
}

}  // namespace vorn_rizurodez::request_processor
