#pragma once
// What tests read of an OpenAILMInvoker (or its Azure variant) beyond its public face: the
// client options, the deprecated switches and, through the base peer, the invoker core's
// state and hooks.
//
//   auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5", .image_generation = true});
//   vorn_test::OpenAILMInvokerTestPeer peer(*invoker);
//   EXPECT_EQ(peer.builtin_config()["tools"].dump(), R"([{"type":"image_generation"}])");
//   EXPECT_EQ(peer.client_kwargs()["timeout"], 30.0);
//
// Header-only; a test program that includes it links the OpenAI invokers (vr_lm_invoker_openai).

#include <vector>

#include <nlohmann/json.hpp>

#include "support/lm_invoker_test_peer.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"

namespace vorn_test {

class OpenAILMInvokerTestPeer : public LMInvokerTestPeer {
 public:
  using OpenAILMInvoker = vorn_rizurodez::lm_invoker::OpenAILMInvoker;

  explicit OpenAILMInvokerTestPeer(OpenAILMInvoker& invoker) : LMInvokerTestPeer(invoker), openai_(invoker) {}

  const Json& client_kwargs() const { return openai_.client_kwargs_; }
  bool image_generation() const { return openai_.image_generation_; }
  const std::vector<vorn_rizurodez::schema::AttachmentStore>& data_stores() const { return openai_.data_stores_; }

 private:
  OpenAILMInvoker& openai_;
};

}  // namespace vorn_test
