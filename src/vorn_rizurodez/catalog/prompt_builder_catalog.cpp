/*
 * Turns one catalog record into a named prompt builder. After the column check, the "system" and
 * "user" cells become the two templates. The "kwargs" JSON is parsed into settings, and their
 * fields are copied into the builder's options. The `objects` argument goes unused here.
 */
#include "vorn_rizurodez/catalog/prompt_builder_catalog.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::catalog {

std::pair<std::string, std::shared_ptr<prompt_builder::PromptBuilder>> PromptBuilderCatalog::_init_component(
    const CatalogRecord& data, const Objects*) {
  _validate_columns(data, PROMPT_BUILDER_REQUIRED_COLUMNS);
  std::string name = detail::text_of_cell(_extract_string_data(data, "name"));
  std::string system_template = detail::text_of_cell(_extract_string_data(data, "system"));
  std::string user_template = detail::text_of_cell(_extract_string_data(data, "user"));
  // `settings` is const, so key_defaults, history_formatter, use_jinja and jinja_env are copied
  // into the options rather than moved.
  const auto settings = prompt_builder::prompt_builder_kwargs_from_json(_extract_dict_data(data, "kwargs"));
  auto builder = std::make_shared<prompt_builder::PromptBuilder>(
      prompt_builder::PromptBuilder::Options{.system_template = std::move(system_template),
                                             .user_template = std::move(user_template),
                                             .key_defaults = settings.key_defaults,
                                             .history_formatter = settings.history_formatter,
                                             .use_jinja = settings.use_jinja,
                                             .jinja_env = settings.jinja_env});
  return {std::move(name), std::move(builder)};
}

}  // namespace vorn_rizurodez::catalog
