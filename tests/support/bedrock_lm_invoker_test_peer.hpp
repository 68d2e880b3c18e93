#pragma once
// What tests read of a BedrockLMInvoker beyond its public face: its reply and stream
// processors, and through the base peer the invoker core's state and hooks.
//
//   auto invoker = BedrockLMInvoker::create({.model_name = "m"});
//   vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
//   LMOutput output = peer.process_standard_output(reply);
//
// Header-only; a test program that includes it links vr_lm_invoker_bedrock.

#include <utility>

#include "support/lm_invoker_test_peer.hpp"
#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"

namespace vorn_test {

class BedrockLMInvokerTestPeer : public LMInvokerTestPeer {
 public:
  using BedrockLMInvoker = vorn_rizurodez::lm_invoker::BedrockLMInvoker;

  explicit BedrockLMInvokerTestPeer(BedrockLMInvoker& invoker) : LMInvokerTestPeer(invoker), bedrock_(invoker) {}

  Json format_tool(const vorn_core::Tool& tool) const { return bedrock_._format_tool(tool); }
  vorn_rizurodez::schema::LMOutput process_standard_output(const Json& result) const {
    return bedrock_._process_standard_output(result);
  }
  boost::asio::awaitable<vorn_rizurodez::schema::LMOutput> process_streaming_output(
      vorn_rizurodez::lm_invoker::ConverseEventSource events,
      vorn_rizurodez::output_transformer::OutputTransformerChain& streamer) const {
    return bedrock_._process_streaming_output(std::move(events), streamer);
  }

 private:
  BedrockLMInvoker& bedrock_;
};

}  // namespace vorn_test
