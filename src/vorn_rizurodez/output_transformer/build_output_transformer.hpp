#pragma once
// The older factory of output transformers, kept for the identity, JSON and think-tag types.
// Deprecated since 0.6, to be removed in 0.7: use OutputTransformerConfig::from_config().
//
//   auto transformer = build_output_transformer("think_tag", emitter);   // holds the emitter

#include <memory>
#include <string_view>

#include "vorn_rizurodez/output_transformer/output_transformer_config.hpp"

namespace vorn_rizurodez::output_transformer {

// Throws RizurodezValueError for a type that names no transformer, and for the event
// filter and validation types, which this factory does not build.
std::unique_ptr<BaseOutputTransformer> build_output_transformer(
    std::string_view type, std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr,
    const OutputTransformerKwargs& kwargs = {});
std::unique_ptr<BaseOutputTransformer> build_output_transformer(
    OutputTransformerType type, std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr,
    const OutputTransformerKwargs& kwargs = {});

}  // namespace vorn_rizurodez::output_transformer
