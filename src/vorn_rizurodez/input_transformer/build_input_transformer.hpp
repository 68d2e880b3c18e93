#pragma once
// Builds one input transformer from its type and keyword arguments.
//
//   auto transformer = build_input_transformer("identity");

#include <memory>
#include <string_view>

#include "vorn_rizurodez/input_transformer/input_transformer_config.hpp"

namespace vorn_rizurodez::input_transformer {

// Throws RizurodezValueError for a type that names no transformer, std::invalid_argument for
// keyword arguments the transformer does not take.
std::unique_ptr<BaseInputTransformer> build_input_transformer(std::string_view type, const Json& kwargs = Json::object());
std::unique_ptr<BaseInputTransformer> build_input_transformer(InputTransformerType type,
                                                              const Json& kwargs = Json::object());

}  // namespace vorn_rizurodez::input_transformer
