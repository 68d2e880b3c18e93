#pragma once
// Reaches the protected hooks of the xAI invoker for tests.
//
//   vorn_test::XAILMInvokerTestPeer peer(*invoker);
//   Json messages = peer.format_messages({Message::user({"Hi"})});

#include <vector>

#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"

namespace vorn_test {

class XAILMInvokerTestPeer {
 public:
  explicit XAILMInvokerTestPeer(vorn_rizurodez::lm_invoker::XAILMInvoker& invoker) : invoker_(invoker) {}

  Json format_messages(const std::vector<vorn_rizurodez::schema::Message>& messages) {
    return invoker_._format_messages(messages);
  }
  const Json& builtin_config() const { return invoker_.builtin_config(); }
  vorn_rizurodez::schema::LMOutput process_standard_output(const Json& result) const {
    return invoker_._process_standard_output(result);
  }

 private:
  vorn_rizurodez::lm_invoker::XAILMInvoker& invoker_;
};

}  // namespace vorn_test
