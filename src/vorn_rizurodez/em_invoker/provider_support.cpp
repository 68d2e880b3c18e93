/*
 * Out-of-line helpers that provider invokers call while they are being constructed. They look up
 * the key from an argument or the environment, check and copy a caller's keyword map, and refuse
 * attachments. Each failure raises one of the package's own error types.
 */
#include "vorn_rizurodez/em_invoker/provider_support.hpp"

#include <cstdlib>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker {

std::string resolve_em_api_key(const std::optional<std::string>& api_key, std::string_view variable) {
  // An empty string counts as absent, so a blank argument falls through to the environment.
  if (api_key && !api_key->empty()) return *api_key;
  const std::string name(variable);
  // getenv needs a terminated string, so the view is first copied into a std::string. A variable
  // that is set but empty is treated as missing too.
  if (const char* value = std::getenv(name.c_str()); value && *value) return value;
  throw exceptions::RizurodezValueError("The API key is missing. Provide `api_key` or set the '" + name +
                                        "' environment variable and retry.");
}

Json own_model_kwargs(const std::optional<Json>& model_kwargs) {
  if (!model_kwargs || model_kwargs->is_null()) return Json::object();
  if (!model_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Invalid value: " +
                                         pystyle::repr(*model_kwargs) + ". Pass a mapping and retry.");
  }
  return *model_kwargs;
}

void raise_attachments_unsupported(std::string_view model_name) {
  throw exceptions::RizurodezValueError("The " + pystyle::repr(std::string(model_name)) +
                                        " model does not support attachments. Pass text only or use a model that "
                                        "supports attachments.");
}

}  // namespace vorn_rizurodez::em_invoker
