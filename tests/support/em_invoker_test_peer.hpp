#pragma once
// What tests call and read of a BaseEMInvoker beyond its public face: the pipeline's
// steps one by one, and the state they read. The peer is the invoker's friend.
//
//   auto invoker = ScriptedEMInvoker::make({.vector_fuser = "sum"});
//   vorn_test::EMInvokerTestPeer peer(*invoker);
//   auto [flattened, blueprint] = peer.prepare_vector_fusion(contents);
//   peer.validate_content(contents);                   // throws as `invoke` would
//
// Header-only; a test program that includes it links the invoker core (vr_em_invoker).

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_test {

class EMInvokerTestPeer {
 public:
  using BaseEMInvoker = vorn_rizurodez::em_invoker::BaseEMInvoker;
  using EMContent = vorn_rizurodez::em_invoker::EMContent;
  using FusionBlueprint = vorn_rizurodez::em_invoker::FusionBlueprint;
  using Vector = vorn_rizurodez::schema::Vector;

  explicit EMInvokerTestPeer(BaseEMInvoker& invoker) : invoker_(invoker) {}

  void validate_content(const std::vector<EMContent>& content) const { invoker_._validate_content(content); }
  std::pair<std::vector<EMContent>, FusionBlueprint> prepare_vector_fusion(std::vector<EMContent> content) const {
    return invoker_._prepare_vector_fusion(std::move(content));
  }
  boost::asio::awaitable<std::vector<Vector>> fuse_vectors(std::vector<Vector> vectors,
                                                           const FusionBlueprint& blueprint) const {
    return invoker_._fuse_vectors(std::move(vectors), blueprint);
  }
  nlohmann::ordered_json parse_content(const vorn_rizurodez::schema::EMContentItem& content) const {
    return invoker_._parse_content(content);
  }

 private:
  BaseEMInvoker& invoker_;
};

}  // namespace vorn_test
