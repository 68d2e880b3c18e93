/*
 * Serves as the pass-through base of the other transformers: a subclass that rewrites only items
 * or only events overrides one hook and inherits the other's pass-through.
 */
#pragma once
// Changes nothing: each item and each event comes back alone, as it was.

#include "vorn_rizurodez/output_transformer/output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {

class IdentityOutputTransformer : public BaseOutputTransformer {
 public:
  static constexpr std::string_view kClassName = "IdentityOutputTransformer";

  explicit IdentityOutputTransformer(std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr)
      : IdentityOutputTransformer(kClassName, std::move(event_emitter)) {}

 protected:
  // Lets a subclass pass its own class name, which also names its logger.
  IdentityOutputTransformer(std::string_view class_name, std::shared_ptr<vorn_core::EventEmitter> event_emitter)
      : BaseOutputTransformer(class_name, std::move(event_emitter)) {}

  std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem output_item) override;
  // A null event also comes back, as a one-element result.
  std::vector<EventPtr> transform_single_event(const EventPtr& event) override { return {event}; }
};

}  // namespace vorn_rizurodez::output_transformer
