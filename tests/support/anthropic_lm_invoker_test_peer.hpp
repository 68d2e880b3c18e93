#pragma once
// What tests read of an AnthropicLMInvoker beyond its public face: the answer processing,
// the cached thinking mode and, through the base peer, the invoker core's state and hooks.
//
//   vorn_test::AnthropicLMInvokerTestPeer peer(*invoker);
//   LMOutput output = peer.process_standard_output(message_json);
//
// Header-only; a test program that includes it links vr_lm_invoker_anthropic.

#include <optional>

#include <nlohmann/json.hpp>

#include "support/lm_invoker_test_peer.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"

namespace vorn_test {

class AnthropicLMInvokerTestPeer : public LMInvokerTestPeer {
 public:
  using AnthropicLMInvoker = vorn_rizurodez::lm_invoker::AnthropicLMInvoker;

  explicit AnthropicLMInvokerTestPeer(AnthropicLMInvoker& invoker) : LMInvokerTestPeer(invoker), anthropic_(invoker) {}

  vorn_rizurodez::schema::LMOutput process_standard_output(const Json& message) const {
    return anthropic_._process_standard_output(message);
  }
  const std::optional<bool>& adaptive_thinking() const { return anthropic_.adaptive_thinking_; }

 private:
  AnthropicLMInvoker& anthropic_;
};

}  // namespace vorn_test
