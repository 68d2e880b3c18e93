/*
 * Builds a LangChain model from a registered class path, a model name and extra settings, and
 * reads a built model back into a name and a short class path. Loading splits the path, checks the
 * package is part of the build and looks the class up in the registry. It then calls the class's
 * factory with a fresh argument object. Parsing reads the model's dumped settings for the name and
 * joins its top-level package with its class name.
 */
#include "vorn_rizurodez/utils/langchain.hpp"

#include <utility>

#include "provider_clients/langchain/model.hpp"
#include "provider_clients/langchain/registry.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::utils {

using Json = nlohmann::ordered_json;

std::shared_ptr<provider_clients::langchain::LangChainModel> load_langchain_model(const std::string& model_class_path,
                                                                                const std::string& model_name,
                                                                                const Json& model_kwargs) {
  // Splitting at the last dot lets modules contain dots: "langchain_openai.chat.ChatOpenAI" gives
  // module "langchain_openai.chat" and class "ChatOpenAI".
  const auto dot = model_class_path.rfind('.');
  if (dot == std::string::npos) {
    throw exceptions::RizurodezValueError("Invalid format: " + pystyle::repr(model_class_path) +
                                          ". Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
  }
  const std::string module_name = model_class_path.substr(0, dot);
  vorn_core::check_optional_packages(module_name);

  const auto factory = provider_clients::langchain::find_model_class(model_class_path);
  if (!factory) {
    // A known module with an unknown class is told apart from an unknown module, so the error
    // names the part that is missing.
    if (!provider_clients::langchain::has_model_module(module_name)) {
      throw vorn_core::ImportError("No module named " + pystyle::repr(module_name) +
                                   " is registered for LangChain models. Register the class " +
                                   pystyle::repr(model_class_path) + " and retry.");
    }
    throw exceptions::RizurodezAttributeError("module " + pystyle::repr(module_name) + " has no attribute " +
                                              pystyle::repr(model_class_path.substr(dot + 1)) +
                                              ". Register the class " + pystyle::repr(model_class_path) +
                                              " and retry.");
  }

  // "model" is set first, so it leads the ordered argument object; a model_kwargs that is not an
  // object adds nothing.
  Json kwargs = {{"model", model_name}};
  if (model_kwargs.is_object()) {
    for (const auto& [key, value] : model_kwargs.items()) {
      // Without this check the entry would overwrite the model name, so it is refused in the
      // host's duplicate-keyword wording.
      if (key == "model") {
        throw exceptions::RizurodezTypeError(model_class_path.substr(dot + 1) +
                                             "() got multiple values for keyword argument 'model'");
      }
      kwargs[key] = value;
    }
  }
  return factory(kwargs);
}

Json parse_model_data(const provider_clients::langchain::LangChainModel& model) {
  const Json data = model.model_dump();
  Json name = nullptr;
  // Keys are probed in MODEL_NAME_KEYS order and the first truthy value wins, so a null
  // "model_name" falls through to "model".
  for (std::string_view key : MODEL_NAME_KEYS) {
    const auto found = data.find(key);
    if (found != data.end() && pystyle::truthy(*found)) {
      name = *found;
      break;
    }
  }
  if (name.is_null()) {
    throw exceptions::RizurodezValueError("The model name is not found in the model data. Use a model name that exists and retry.");
  }
  const std::string module = model.module_name();
  // Only the top-level package is kept: module "langchain_openai.chat_models.base" with class
  // ChatOpenAI gives "langchain_openai.ChatOpenAI". A module without a dot is kept whole, since
  // find returns npos.
  const std::string package = module.substr(0, module.find('.'));
  return Json{{"name", std::move(name)}, {"path", package + "." + model.class_name()}};
}

}  // namespace vorn_rizurodez::utils
