#pragma once
// Naming input transformers: a type string, a JSON object whose "type" names the type and
// whose other entries are the constructor's arguments, or a configuration record.
//
//   auto config = InputTransformerConfig::from_config("filter_empty");
//   auto same = InputTransformerConfig::from_config(Json{{"type", "filter_empty"}});
//   std::unique_ptr<BaseInputTransformer> transformer = config.build();   // a new one each call

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/input_transformer/input_transformer.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::input_transformer {

using Json = nlohmann::ordered_json;
using schema::InputTransformerType;

// Defines valid keys in input transformer config.
struct Key {
  Key() = delete;
  static constexpr std::string_view TYPE = "type";
};

// Makes a transformer from its keyword arguments (a JSON object).
using InputTransformerFactory = std::unique_ptr<BaseInputTransformer> (*)(const Json& kwargs);

extern const std::array<std::pair<InputTransformerType, InputTransformerFactory>, 2> INPUT_TRANSFORMER_TYPE_MAP;

struct InputTransformerConfig;

// What callers may give for one input transformer.
using InputTransformer = std::variant<std::string, Json, InputTransformerConfig>;

// Defines the input transformer config schema.
struct InputTransformerConfig {
  InputTransformerType type;
  Json kwargs = Json::object();

  static InputTransformerConfig identity() { return {InputTransformerType::IDENTITY}; }
  static InputTransformerConfig filter_empty() { return {InputTransformerType::FILTER_EMPTY}; }

  // A record from any accepted form; a record comes back as it is. Throws
  // RizurodezValueError when a map has no "type", std::invalid_argument for a type that is no
  // InputTransformerType value or a map that is not a JSON object (or has non-object kwargs).
  static InputTransformerConfig from_config(const InputTransformer& config);
  static InputTransformerConfig from_config(const char* type) { return from_config(InputTransformer(std::string(type))); }

  // A new transformer of this type, built with `kwargs`. Throws RizurodezValueError for a
  // type outside the type map, std::invalid_argument for arguments the class does not take.
  std::unique_ptr<BaseInputTransformer> build() const;
};

// "Invalid input transformer type: <repr>. Valid options: {...}. Use one of the valid options and retry."
std::string invalid_input_transformer_type_message(std::string_view type_repr);

}  // namespace vorn_rizurodez::input_transformer
