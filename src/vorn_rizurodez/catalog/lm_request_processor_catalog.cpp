/*
 * Builds one LM request processor from one catalog record. The column check runs first, so a
 * record missing any of the seven required columns throws before any cell is parsed. The invoker
 * cells then go through the LM invoker catalog's static loaders, so both catalogs read model ids,
 * credentials and config the same way. The prompt cells fill the build options, and the name
 * becomes the catalog key.
 */
#include "vorn_rizurodez/catalog/lm_request_processor_catalog.hpp"

#include "pystyle/text.hpp"
#include "vorn_rizurodez/catalog/lm_invoker_catalog.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/request_processor/build_lm_request_processor.hpp"

namespace vorn_rizurodez::catalog {

std::pair<std::string, std::shared_ptr<request_processor::LMRequestProcessor>> LMRequestProcessorCatalog::_init_component(
    const CatalogRecord& data, const Objects* objects) {
  _validate_columns(data, LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS);
  std::string name = detail::text_of_cell(_extract_string_data(data, "name"));
  const Json prompt_builder_kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  // All three invoker cells are loaded before the build call, so a bad model id, credential or
  // config cell throws before any processor object exists.
  std::string model_id = LMInvokerCatalog::_load_model_id(data);
  utils::Credentials credentials = LMInvokerCatalog::_load_credentials(data);
  utils::InvokerConfig config = LMInvokerCatalog::_load_config(data, objects);

  request_processor::BuildLMRequestProcessorOptions options{
      .credentials = std::move(credentials),
      .config = std::move(config),
      .system_template = detail::text_of_cell(_extract_string_data(data, "system_template")),
      .user_template = detail::text_of_cell(_extract_string_data(data, "user_template")),
  };
  // Settings that read as false (null, [], {}, "") are no settings.
  if (pystyle::truthy(prompt_builder_kwargs)) {
    options.prompt_builder_kwargs = prompt_builder::prompt_builder_kwargs_from_json(prompt_builder_kwargs);
  }
  // The model id and options are moved into the builder, and the record's name is paired with the
  // result for the catalog's lookup.
  auto processor = request_processor::build_lm_request_processor(std::move(model_id), std::move(options));
  return {std::move(name), std::move(processor)};
}

}  // namespace vorn_rizurodez::catalog
