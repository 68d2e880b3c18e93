/*
 * Supplies the driving code shared by every transformer: transform and emit loop over the results
 * of the two pure-virtual hooks, and the constructor binds a logger named after the class. It also
 * defines the identity item hook and the message used when no emitter is set.
 */
#include "vorn_rizurodez/output_transformer/output_transformer.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/identity_output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {

const std::string_view NO_EVENT_EMITTER_MESSAGE =
    "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and retry.";

BaseOutputTransformer::BaseOutputTransformer(std::string_view class_name,
                                             std::shared_ptr<vorn_core::EventEmitter> event_emitter)
    : event_emitter(std::move(event_emitter)),
      class_name_(class_name),
      logger_(vorn_core::LoggerManager().get_logger(class_name)) {}

// Each item is passed to the hook as a copy, so output.outputs stays intact until the final
// assignment.
schema::LMOutput BaseOutputTransformer::transform(schema::LMOutput output) {
  std::vector<schema::LMOutputItem> items;
  items.reserve(output.outputs.size());
  for (auto& item : output.outputs) {
    for (auto& made : transform_output_item(item)) items.push_back(std::move(made));
  }
  // Assigned only once every item is done, so a failing hook leaves the output as it was.
  output.outputs = std::move(items);
  return output;
}

std::vector<EventPtr> BaseOutputTransformer::transform_event(const EventPtr& event) {
  // Forwards to the hook; an override of this public method changes what its callers get, but not
  // what emit sends.
  return transform_single_event(event);
}

boost::asio::awaitable<void> BaseOutputTransformer::emit(EventPtr event) {
  // The check comes before any hook call, so without an emitter nothing is transformed.
  if (!event_emitter) throw exceptions::RizurodezValueError(std::string(NO_EVENT_EMITTER_MESSAGE));
  // The hook itself, so a subclass that replaces transform_event does not change what is sent.
  for (auto& made : transform_single_event(event)) co_await event_emitter->emit(std::move(made));
}

std::vector<schema::LMOutputItem> IdentityOutputTransformer::transform_output_item(schema::LMOutputItem output_item) {
  std::vector<schema::LMOutputItem> items;
  items.push_back(std::move(output_item));
  return items;
}

}  // namespace vorn_rizurodez::output_transformer
