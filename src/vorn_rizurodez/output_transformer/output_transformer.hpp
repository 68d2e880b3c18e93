#pragma once
// The contract of an output transformer: it rewrites a finished output item by item, and
// each streamed event on its own.
//
//   class Upper : public IdentityOutputTransformer {
//    public:
//     Upper() : IdentityOutputTransformer("Upper") {}
//    protected:
//     std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem item) override;
//   };
//
//   output = transformer.transform(std::move(output));      // items replaced in order
//   auto events = transformer.transform_event(event);       // zero, one or more events
//
// A hook's empty result drops the item or event; several results take its place in
// order. Inside a chain only the chain emits; `emit` serves a transformer used on its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace vorn_rizurodez::output_transformer {

using EventPtr = std::shared_ptr<const vorn_core::Event>;

class BaseOutputTransformer {
 public:
  virtual ~BaseOutputTransformer() = default;
  BaseOutputTransformer(const BaseOutputTransformer&) = delete;
  BaseOutputTransformer& operator=(const BaseOutputTransformer&) = delete;

  // Replaces each item by what `transform_output_item` makes of it, in order, and returns
  // the output. If a hook throws, the output keeps its previous items.
  virtual schema::LMOutput transform(schema::LMOutput output);
  // What `transform_single_event` makes of the event.
  virtual std::vector<EventPtr> transform_event(const EventPtr& event);
  // Rewrites the event with `transform_single_event` and emits each result in order.
  // Throws RizurodezValueError when no emitter is set.
  virtual boost::asio::awaitable<void> emit(EventPtr event);

  // The concrete class's name, which also names its logger.
  const std::string& class_name() const { return class_name_; }
  const std::shared_ptr<vorn_core::Logger>& logger() const { return logger_; }

  // Where `emit` sends events; may be set or replaced at any time.
  std::shared_ptr<vorn_core::EventEmitter> event_emitter;

 protected:
  BaseOutputTransformer(std::string_view class_name, std::shared_ptr<vorn_core::EventEmitter> event_emitter);

  // The items that take this item's place.
  virtual std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem output_item) = 0;
  // The events that take this event's place.
  virtual std::vector<EventPtr> transform_single_event(const EventPtr& event) = 0;

 private:
  std::string class_name_;
  std::shared_ptr<vorn_core::Logger> logger_;
};

// "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and retry."
extern const std::string_view NO_EVENT_EMITTER_MESSAGE;

}  // namespace vorn_rizurodez::output_transformer
