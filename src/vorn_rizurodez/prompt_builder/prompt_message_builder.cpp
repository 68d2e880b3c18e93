// The prompt builder made for an invoker's prompt namespace from templates: the invoker
// layer declares `make_prompt_builder`, this package, which owns the builder, defines it.
// Also the builder's settings read from their JSON form.

#include <memory>
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_message_builder.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

std::shared_ptr<PromptMessageBuilder> make_prompt_builder(PromptTemplates templates) {
  // Absent settings give a default-constructed PromptBuilderKwargs.
  PromptBuilderKwargs kwargs = templates.prompt_builder_kwargs.value_or(PromptBuilderKwargs{});
  // The template checks happen in the PromptBuilder constructor, which throws when both templates
  // are empty.
  return std::make_shared<prompt_builder::PromptBuilder>(
      prompt_builder::PromptBuilder::Options{.system_template = std::move(templates.system_template),
                                             .user_template = std::move(templates.user_template),
                                             .key_defaults = std::move(kwargs.key_defaults),
                                             .history_formatter = std::move(kwargs.history_formatter),
                                             .use_jinja = kwargs.use_jinja,
                                             .jinja_env = std::move(kwargs.jinja_env)});
}

}  // namespace vorn_rizurodez::lm_invoker::operations

namespace vorn_rizurodez::prompt_builder {

lm_invoker::operations::PromptBuilderKwargs prompt_builder_kwargs_from_json(const Json& kwargs) {
  using exceptions::RizurodezTypeError;
  // Any top level other than an object is refused, and the message names its JSON type, such as
  // "array".
  if (!kwargs.is_object()) {
    throw RizurodezTypeError("The prompt builder settings must be a mapping, not " +
                             std::string(kwargs.type_name()) + ". Pass a JSON object and retry.");
  }
  lm_invoker::operations::PromptBuilderKwargs settings;
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "key_defaults") {
      // A null `key_defaults` leaves the setting unset.
      if (value.is_null()) continue;
      if (!value.is_object()) throw RizurodezTypeError("`key_defaults` must be a mapping of texts. Fix it and retry.");
      KeyDefaults defaults;
      for (const auto& [name, text] : value.items()) {
        // Every default must be a JSON string; numbers or nested values are refused and not
        // converted.
        if (!text.is_string()) {
          throw RizurodezTypeError("`key_defaults` must be a mapping of texts; " + pystyle::repr(name) +
                                   " is not a text. Fix it and retry.");
        }
        defaults[name] = text.get<std::string>();
      }
      settings.key_defaults = std::move(defaults);
    } else if (key == "history_formatter") {
      // The formatter stays raw JSON here; `history_formatter_from` checks its shape when the
      // builder is constructed.
      if (!value.is_null()) settings.history_formatter = value;
    } else if (key == "use_jinja") {
      if (!value.is_boolean()) throw RizurodezTypeError("`use_jinja` must be true or false. Fix it and retry.");
      settings.use_jinja = value.get<bool>();
    } else if (key == "jinja_env") {
      // `jinja_env` is stored as given, with no type check at this point.
      settings.jinja_env = value;
    } else {
      // Any other key is refused, including `system_template` and `user_template`.
      throw RizurodezTypeError("PromptBuilder() got an unexpected keyword argument " + pystyle::repr(key));
    }
  }
  return settings;
}

}  // namespace vorn_rizurodez::prompt_builder
