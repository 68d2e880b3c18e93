/*
 * Builds an embedding component's invoker and embeds one content, or a list, through whichever
 * invoker the component holds at call time. Both _invoke_em overloads share two helpers. One
 * merges the caller's trace attributes with the component name. The other copies the invoker
 * pointer and refuses a null one. Similarity scoring converts each vector to doubles and hands
 * them to the core cosine routine.
 */
#include "vorn_rizurodez/component/em_component.hpp"

#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/em_invoker/build_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/utils/class_name.hpp"

namespace vorn_rizurodez::component {

namespace {

using Json = nlohmann::ordered_json;

// An empty object is kept as given, while an absent or non-object value becomes an empty object.
// The component name always overwrites any caller-supplied value under that key.
Json em_trace_attributes(const std::optional<Json>& given, std::string component_name) {
  Json attributes = given && given->is_object() ? *given : Json::object();
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] = std::move(component_name);
  return attributes;
}

// Returns a copy of the shared pointer, so the invoker stays alive for the whole awaited call even
// if em_invoker is reassigned meanwhile.
std::shared_ptr<em_invoker::BaseEMInvoker> held_invoker(const std::shared_ptr<em_invoker::BaseEMInvoker>& invoker) {
  if (!invoker) {
    throw exceptions::RizurodezValueError("em_invoker must not be null. Pass an embedding model invoker and retry.");
  }
  return invoker;
}

}  // namespace

std::shared_ptr<em_invoker::BaseEMInvoker> EMComponent::_build_invoker(utils::ModelIdInput model_id,
                                                                        utils::Credentials credentials,
                                                                        std::optional<utils::InvokerConfig> config) {
  return em_invoker::build_em_invoker(std::move(model_id), std::move(credentials), std::move(config));
}

std::string EMComponent::_get_trace_component_name() const { return utils::dynamic_class_name(*this); }

boost::asio::awaitable<schema::Vector> EMComponent::_invoke_em(schema::EMContent content, std::optional<Json> hyperparameters,
                                                               std::optional<Json> trace_attributes) {
  Json attributes = em_trace_attributes(trace_attributes, _get_trace_component_name());
  // Held for the call, so the component's invoker may be replaced meanwhile.
  auto invoker = held_invoker(em_invoker);
  co_return co_await invoker->invoke(std::move(content), std::move(hyperparameters), std::move(attributes));
}

boost::asio::awaitable<std::vector<schema::Vector>> EMComponent::_invoke_em(std::vector<schema::EMContent> contents,
                                                                            std::optional<Json> hyperparameters,
                                                                            std::optional<Json> trace_attributes) {
  // The attributes and the invoker are handled as in the single-content overload. The list is
  // passed whole, so one invoker call yields one vector per content.
  Json attributes = em_trace_attributes(trace_attributes, _get_trace_component_name());
  auto invoker = held_invoker(em_invoker);
  co_return co_await invoker->invoke(std::move(contents), std::move(hyperparameters), std::move(attributes));
}

std::vector<double> EMComponent::_calculate_similarities(const schema::Vector& reference_vector,
                                                         const std::vector<schema::Vector>& candidate_vectors) const {
  // Returns early, so cosine never receives an empty candidate list and the reference is not even
  // converted.
  if (candidate_vectors.empty()) return {};
  // Copied into plain double vectors for the core cosine routine. For example, reference {1,0}
  // against candidates {1,0} and {0,1} gives {1, 0}.
  const std::vector<double> reference(reference_vector.begin(), reference_vector.end());
  std::vector<std::vector<double>> candidates;
  candidates.reserve(candidate_vectors.size());
  for (const auto& candidate : candidate_vectors) candidates.emplace_back(candidate.begin(), candidate.end());
  return vorn_core::cosine(reference, candidates);
}

}  // namespace vorn_rizurodez::component
