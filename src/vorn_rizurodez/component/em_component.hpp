#pragma once
// A template for components that work with one embedding model: it owns the invoker,
// embeds through it with the component's name on the call's trace attributes, and scores
// candidate vectors against a reference by cosine similarity.
//
//   class Retriever : public EMComponent {
//    public:
//     using EMComponent::EMComponent;
//     boost::asio::awaitable<std::vector<double>> scores(std::string query, std::vector<std::string> texts) {
//       Vector reference = co_await _invoke_em(EMContent(std::move(query)));
//       std::vector<EMContent> contents(texts.begin(), texts.end());
//       std::vector<Vector> candidates = co_await _invoke_em(std::move(contents));
//       co_return _calculate_similarities(reference, candidates);   // traced as "Retriever"
//     }
//   };

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::component {

class EMComponent : public vorn_core::Component {
 public:
  explicit EMComponent(std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker) : em_invoker(std::move(em_invoker)) {}

  // The component of class `Component` (an EMComponent whose constructor takes the invoker
  // and then `extra`) with an invoker built by `build_em_invoker`.
  template <class Component = EMComponent, class... Extra>
  static std::shared_ptr<Component> from_config(utils::ModelIdInput model_id, utils::Credentials credentials = {},
                                                std::optional<utils::InvokerConfig> config = std::nullopt,
                                                Extra&&... extra) {
    auto invoker = _build_invoker(std::move(model_id), std::move(credentials), std::move(config));
    return std::make_shared<Component>(std::move(invoker), std::forward<Extra>(extra)...);
  }

  // Every call uses the invoker held here at that moment; it may be replaced.
  std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker;

  // The name on the component's traces: its own class's unqualified name by default.
  virtual std::string _get_trace_component_name() const;

 protected:
  // One vector for one content, one per content for a list, as the invoker returns them.
  // The caller's trace attributes are copied and get "vorn.component.name".
  boost::asio::awaitable<schema::Vector> _invoke_em(schema::EMContent content,
                                                    std::optional<nlohmann::ordered_json> hyperparameters = std::nullopt,
                                                    std::optional<nlohmann::ordered_json> trace_attributes = std::nullopt);
  boost::asio::awaitable<std::vector<schema::Vector>> _invoke_em(
      std::vector<schema::EMContent> contents, std::optional<nlohmann::ordered_json> hyperparameters = std::nullopt,
      std::optional<nlohmann::ordered_json> trace_attributes = std::nullopt);

  // The cosine similarity of each candidate to the reference, in candidate order; none for
  // no candidates (the reference is then not looked at).
  std::vector<double> _calculate_similarities(const schema::Vector& reference_vector,
                                              const std::vector<schema::Vector>& candidate_vectors) const;

  std::string_view component_name() const override { return "EMComponent"; }

 private:
  static std::shared_ptr<em_invoker::BaseEMInvoker> _build_invoker(utils::ModelIdInput model_id,
                                                                   utils::Credentials credentials,
                                                                   std::optional<utils::InvokerConfig> config);
};

}  // namespace vorn_rizurodez::component
