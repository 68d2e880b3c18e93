#pragma once
// Runs input transformers in order over an invocation's messages.
//
//   auto chain = InputTransformerChain::from_configs(configs);   // new transformers each time
//   messages = chain.transform(std::move(messages));

#include <memory>
#include <vector>

#include "vorn_rizurodez/input_transformer/input_transformer_config.hpp"

namespace vorn_rizurodez::input_transformer {

class InputTransformerChain {
 public:
  explicit InputTransformerChain(std::vector<std::unique_ptr<BaseInputTransformer>> transformers)
      : transformers(std::move(transformers)) {}

  // Builds every configuration in order; the first failure passes to the caller.
  static InputTransformerChain from_configs(const std::vector<InputTransformerConfig>& configs);

  // Each transformer gets what the previous one returned; none: the messages as given.
  std::vector<schema::Message> transform(std::vector<schema::Message> messages) const;

  std::vector<std::unique_ptr<BaseInputTransformer>> transformers;
};

}  // namespace vorn_rizurodez::input_transformer
