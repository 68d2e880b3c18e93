#pragma once
// Turns the JSON object inside a text item into a structured item.
//
//   "Here you go: {\"city\": \"Oslo\"} Enjoy."   ->   structured {"city": "Oslo"}
//
// The stretch from the first "{" to the last "}" must decode as one JSON value; when it
// does not, the item stays text and a warning is logged. Events pass unchanged.

#include "vorn_rizurodez/output_transformer/identity_output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {

class JSONOutputTransformer : public IdentityOutputTransformer {
 public:
  static constexpr std::string_view kClassName = "JSONOutputTransformer";

  explicit JSONOutputTransformer(std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr)
      : IdentityOutputTransformer(kClassName, std::move(event_emitter)) {}

 protected:
  std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem output_item) override;
};

}  // namespace vorn_rizurodez::output_transformer
