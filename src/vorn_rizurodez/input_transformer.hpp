#pragma once
// The input transformer package: FilterEmptyInputTransformer, IdentityInputTransformer,
// InputTransformer, InputTransformerChain, InputTransformerConfig, build_input_transformer.

#include "vorn_rizurodez/input_transformer/build_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/filter_empty_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/identity_input_transformer.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_chain.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_config.hpp"
