/*
 * Turns the accepted ways of naming an input transformer into a configuration record, and builds
 * transformers from that record. from_config normalises a string, a JSON value or a record into a
 * type plus keyword arguments. build looks the type up in the type map and calls the factory found
 * there, which refuses arguments the class does not take. The string form of
 * build_input_transformer resolves the name to an enum value first; the chain's from_configs and
 * transform, defined here too, build and run transformers in order.
 */
#include "vorn_rizurodez/input_transformer/input_transformer_config.hpp"

#include <stdexcept>
#include <string>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/input_transformer/build_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/filter_empty_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/identity_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_chain.hpp"

namespace vorn_rizurodez::input_transformer {
namespace {

template <class Transformer>
std::unique_ptr<BaseInputTransformer> make_without_arguments(const Json& kwargs) {
  auto transformer = std::make_unique<Transformer>();
  // The transformer is made first so its class name can head the error; null or an empty object
  // counts as no arguments, and with {"a": 1, "b": 2} only a is named, since the JSON keeps
  // insertion order.
  if (!kwargs.is_null() && !kwargs.empty()) {
    throw std::invalid_argument(transformer->class_name() + "() got an unexpected keyword argument " +
                                pystyle::repr(kwargs.items().begin().key()));
  }
  return transformer;
}

InputTransformerFactory find_factory(InputTransformerType type) {
  // Linear scan over the map; a type with no entry gives nullptr, which build turns into an error.
  for (const auto& [key, factory] : INPUT_TRANSFORMER_TYPE_MAP) {
    if (key == type) return factory;
  }
  return nullptr;
}

}  // namespace

const std::array<std::pair<InputTransformerType, InputTransformerFactory>, 2> INPUT_TRANSFORMER_TYPE_MAP = {{
    {InputTransformerType::FILTER_EMPTY, &make_without_arguments<FilterEmptyInputTransformer>},
    {InputTransformerType::IDENTITY, &make_without_arguments<IdentityInputTransformer>},
}};

std::string invalid_input_transformer_type_message(std::string_view type_repr) {
  std::string options;
  // Options are listed in the map's order.
  for (const auto& [key, factory] : INPUT_TRANSFORMER_TYPE_MAP) {
    options += (options.empty() ? "" : ", ") + pystyle::repr(key);
  }
  return "Invalid input transformer type: " + std::string(type_repr) + ". Valid options: {" + options +
         "}. Use one of the valid options and retry.";
}

InputTransformerConfig InputTransformerConfig::from_config(const InputTransformer& config) {
  if (const auto* record = std::get_if<InputTransformerConfig>(&config)) return *record;
  Json map = std::holds_alternative<std::string>(config) ? Json{{Key::TYPE, std::get<std::string>(config)}}
                                                         : std::get<Json>(config);
  // A JSON string is shorthand too: "identity" becomes {"type": "identity"}.
  if (map.is_string()) map = Json{{Key::TYPE, map}};
  if (!map.is_object()) throw std::invalid_argument("An input transformer configuration must be a string or a mapping.");
  auto found = map.find(Key::TYPE);
  if (found == map.end()) {
    throw exceptions::RizurodezValueError("Missing the " + pystyle::repr(Key::TYPE) +
                                          " key in the input transformer configuration. Add the 'type' key and retry.");
  }
  const auto type = pystyle::enum_from_json<InputTransformerType>(*found);
  // Whatever is left after removing type becomes kwargs, so {"type": "identity", "x": 1} yields
  // kwargs {"x": 1}, which build later refuses.
  map.erase(found);
  return InputTransformerConfig{type, std::move(map)};
}

std::unique_ptr<BaseInputTransformer> InputTransformerConfig::build() const {
  auto factory = find_factory(type);
  // Only the enum value is at hand here, not the text the caller wrote, so the message says
  // <unknown>.
  if (!factory) throw exceptions::RizurodezValueError(invalid_input_transformer_type_message("<unknown>"));
  if (!kwargs.is_null() && !kwargs.is_object()) throw std::invalid_argument("`kwargs` must be a mapping.");
  return factory(kwargs);
}

std::unique_ptr<BaseInputTransformer> build_input_transformer(InputTransformerType type, const Json& kwargs) {
  return InputTransformerConfig{type, kwargs}.build();
}

std::unique_ptr<BaseInputTransformer> build_input_transformer(std::string_view type, const Json& kwargs) {
  auto member = pystyle::enum_traits<InputTransformerType>::from_value(type);
  if (!member) throw exceptions::RizurodezValueError(invalid_input_transformer_type_message(pystyle::repr(type)));
  return build_input_transformer(*member, kwargs);
}

InputTransformerChain InputTransformerChain::from_configs(const std::vector<InputTransformerConfig>& configs) {
  std::vector<std::unique_ptr<BaseInputTransformer>> transformers;
  transformers.reserve(configs.size());
  // A throw stops the loop, and the transformers built so far are freed along with the local
  // vector.
  for (const auto& config : configs) transformers.push_back(config.build());
  return InputTransformerChain(std::move(transformers));
}

std::vector<schema::Message> InputTransformerChain::transform(std::vector<schema::Message> messages) const {
  // Each transformer takes ownership of the list and returns the next one; with no transformers
  // the input comes back untouched.
  for (const auto& transformer : transformers) messages = transformer->transform(std::move(messages));
  return messages;
}

}  // namespace vorn_rizurodez::input_transformer
