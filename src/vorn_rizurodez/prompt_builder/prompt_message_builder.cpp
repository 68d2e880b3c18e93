// The prompt builder made for an invoker's prompt namespace from templates: the invoker
// layer declares `make_prompt_builder`, this package, which owns the builder, defines it.

#include <memory>
#include <utility>

#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_message_builder.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

std::shared_ptr<PromptMessageBuilder> make_prompt_builder(PromptTemplates templates) {
  PromptBuilderKwargs kwargs = templates.prompt_builder_kwargs.value_or(PromptBuilderKwargs{});
  return std::make_shared<prompt_builder::PromptBuilder>(
      prompt_builder::PromptBuilder::Options{.system_template = std::move(templates.system_template),
                                             .user_template = std::move(templates.user_template),
                                             .key_defaults = std::move(kwargs.key_defaults),
                                             .history_formatter = std::move(kwargs.history_formatter),
                                             .use_jinja = kwargs.use_jinja,
                                             .jinja_env = std::move(kwargs.jinja_env)});
}

}  // namespace vorn_rizurodez::lm_invoker::operations
