/*
 * Implements the transformer whose transform returns the message list it was given, unchanged, so
 * a chain holding only this one passes messages straight through.
 */
#pragma once
// Hands the messages back unchanged.

#include "vorn_rizurodez/input_transformer/input_transformer.hpp"

namespace vorn_rizurodez::input_transformer {

class IdentityInputTransformer : public BaseInputTransformer {
 public:
  IdentityInputTransformer() : BaseInputTransformer("IdentityInputTransformer") {}
  std::vector<schema::Message> transform(std::vector<schema::Message> messages) const override { return messages; }
};

}  // namespace vorn_rizurodez::input_transformer
