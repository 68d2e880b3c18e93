#pragma once
// [BETA] A template component for decision-model-based components: it owns one decision
// invoker, and every call made through `_invoke_dm` names the component in the call's
// trace attributes ("vorn.component.name"), so each decision span tells which component
// asked.
//
//   class TicketTriage : public DMComponent {
//    public:
//     using DMComponent::DMComponent;
//     boost::asio::awaitable<bool> is_urgent(std::string ticket) {
//       DMQuestions questions{{"urgent", DMQuestion::noul("Is the ticket urgent?")}};
//       DMContent state = DMValue::Mapping{{"ticket", ticket}};   // named, never braced inside co_await
//       DMOutput output = co_await _invoke_dm(std::move(state), std::move(questions));
//       co_return std::get<NoulAnswer>(output.answer("urgent")).noul >= 0.5;   // traced as "TicketTriage"
//     }
//   };
//
// The component adds no release of its own: whoever owns it releases the invoker
// (`dm_invoker->release_resources()`).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::component {

// [BETA] A template component for decision-model-based components.
class DMComponent : public vorn_core::Component {
 public:
  explicit DMComponent(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker) : dm_invoker(std::move(dm_invoker)) {}

  // The component of class `Component` (a DMComponent whose constructor takes the invoker
  // and then `extra`) with an invoker built by `build_dm_invoker`.
  template <class Component = DMComponent, class... Extra>
  static std::shared_ptr<Component> from_config(utils::ModelIdInput model_id, utils::Credentials credentials = {},
                                                std::optional<utils::InvokerConfig> config = std::nullopt,
                                                Extra&&... extra) {
    auto invoker = _build_invoker(std::move(model_id), std::move(credentials), std::move(config));
    return std::make_shared<Component>(std::move(invoker), std::forward<Extra>(extra)...);
  }

  // The decision-model invoker the component owns.
  std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker;

  // The name the component's calls report: its own class's unqualified name by default.
  virtual std::string _get_trace_component_name() const;

 protected:
  // Asks the invoker with the caller's trace attributes (never changed) plus the
  // component's name, which replaces any "vorn.component.name" the caller gave. Errors of
  // the invoker pass unchanged.
  boost::asio::awaitable<schema::DMOutput> _invoke_dm(schema::DMContent state, schema::DMQuestions questions);
  boost::asio::awaitable<schema::DMOutput> _invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                                      dm_invoker::DMInvokeOptions options);

 private:
  static std::shared_ptr<dm_invoker::BaseDMInvoker> _build_invoker(utils::ModelIdInput model_id,
                                                                   utils::Credentials credentials,
                                                                   std::optional<utils::InvokerConfig> config);
};

}  // namespace vorn_rizurodez::component
