#pragma once
// The output transformer package: IdentityOutputTransformer, EventFilterOutputTransformer,
// JSONOutputTransformer, OutputTransformer, OutputTransformerChain, OutputTransformerConfig,
// ThinkTagOutputTransformer, ValidationOutputTransformer, build_output_transformer.

#include "vorn_rizurodez/output_transformer/build_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/event_filter_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/identity_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/json_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_config.hpp"
#include "vorn_rizurodez/output_transformer/think_tag_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/validation_output_transformer.hpp"
