/*
 * Builds a decision-model component's invoker from configuration and sends each decision call
 * through it, adding the component's name to the trace attributes. The two-argument _invoke_dm
 * forwards to the full overload with default DMInvokeOptions. The full overload rewrites the trace
 * attributes, copies the current invoker pointer and awaits that copy.
 */
#include "vorn_rizurodez/component/dm_component.hpp"

#include "vorn_rizurodez/dm_invoker/build_dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/utils/class_name.hpp"

namespace vorn_rizurodez::component {

std::shared_ptr<dm_invoker::BaseDMInvoker> DMComponent::_build_invoker(utils::ModelIdInput model_id,
                                                                        utils::Credentials credentials,
                                                                        std::optional<utils::InvokerConfig> config) {
  return dm_invoker::build_dm_invoker(std::move(model_id), std::move(credentials), std::move(config));
}

// Uses the object's dynamic type, so a subclass is named after its own class without overriding
// this.
std::string DMComponent::_get_trace_component_name() const { return utils::dynamic_class_name(*this); }

boost::asio::awaitable<schema::DMOutput> DMComponent::_invoke_dm(schema::DMContent state, schema::DMQuestions questions) {
  dm_invoker::DMInvokeOptions options;
  return _invoke_dm(std::move(state), std::move(questions), std::move(options));
}

boost::asio::awaitable<schema::DMOutput> DMComponent::_invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                                                 dm_invoker::DMInvokeOptions options) {
  // Caller attributes are kept only when they form a non-empty JSON object; anything else is
  // replaced by an empty object. For example, {"team":"ops"} becomes
  // {"team":"ops","vorn.component.name":"TicketTriage"}.
  const bool has_attributes = options.trace_attributes && options.trace_attributes->is_object() &&
                              !options.trace_attributes->empty();
  nlohmann::ordered_json attributes = has_attributes ? *options.trace_attributes : nlohmann::ordered_json::object();
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] = _get_trace_component_name();
  options.trace_attributes = std::move(attributes);
  // Held for the call, so the component's invoker may be replaced meanwhile.
  std::shared_ptr<dm_invoker::BaseDMInvoker> invoker = dm_invoker;
  // The copy is tested, not the member, so the pointer checked is the one awaited.
  if (!invoker) {
    throw exceptions::RizurodezValueError("dm_invoker must not be null. Pass a decision model invoker and retry.");
  }
  co_return co_await invoker->invoke(std::move(state), std::move(questions), std::move(options));
}

}  // namespace vorn_rizurodez::component
