#pragma once
// What tests read of a GoogleLMInvoker beyond its public face: the reply and message hooks
// and, through the base peer, the invoker core's state.
//
//   auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"});
//   vorn_test::GoogleLMInvokerTestPeer peer(*invoker);
//   LMOutput output = peer.standard_output(reply_json);
//
// Header-only; a test program that includes it links the Google invoker (vr_lm_invoker_google).

#include <string>
#include <vector>

#include "support/lm_invoker_test_peer.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"

namespace vorn_test {

class GoogleLMInvokerTestPeer : public LMInvokerTestPeer {
 public:
  using GoogleLMInvoker = vorn_rizurodez::lm_invoker::GoogleLMInvoker;

  explicit GoogleLMInvokerTestPeer(GoogleLMInvoker& invoker) : LMInvokerTestPeer(invoker), google_(invoker) {}

  // A whole reply as the invoker reads it.
  vorn_rizurodez::schema::LMOutput standard_output(const Json& response) const {
    vorn_rizurodez::schema::LMOutput output;
    run(google_._process_standard_output(response, output));
    return output;
  }
  std::vector<Message> prepare_messages(std::vector<Message> messages) const {
    return run(google_._prepare_messages(std::move(messages)));
  }
  bool image_generation_tool() const { return google_.image_generation_tool_; }
  std::string otel_provider_name() const { return google_._get_otel_provider_name(); }

 private:
  GoogleLMInvoker& google_;
};

}  // namespace vorn_test
