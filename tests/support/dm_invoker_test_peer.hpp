#pragma once
// What tests read and set of a BaseDMInvoker beyond its public face: the peer is the
// invoker's friend, so calls of the protected operations and reads of private state go
// through it, and the invoker's public face stays what callers use.
//
//   auto invoker = ScriptedDMInvoker::make();
//   vorn_test::DMInvokerTestPeer peer(*invoker);
//   vorn_core::FakeClock clock;
//   peer.set_clock(clock.monotonic());                 // durations on a fake clock
//   DMInput input = peer.prepare_dm_input(state, questions, std::nullopt, {});
//
// Header-only; a test program that includes it links vr_dm_invoker.

#include <memory>
#include <optional>
#include <string>

#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace vorn_test {

class DMInvokerTestPeer {
 public:
  using BaseDMInvoker = vorn_rizurodez::dm_invoker::BaseDMInvoker;
  using Json = nlohmann::ordered_json;

  explicit DMInvokerTestPeer(BaseDMInvoker& invoker) : invoker_(invoker) {}

  void set_clock(const vorn_core::MonotonicClock& clock) { invoker_.clock_ = &clock; }
  const Json& builtin_config() const { return invoker_.builtin_config_; }
  const void* error_extractor() const { return invoker_.error_extractor_.get(); }
  const vorn_core::Logger& logger() const { return invoker_._logger(); }

  vorn_rizurodez::schema::DMInput prepare_dm_input(vorn_rizurodez::schema::DMContent state,
                                                   vorn_rizurodez::schema::DMQuestions questions,
                                                   const std::optional<Json>& hyperparameters,
                                                   const vorn_rizurodez::utils::TraceAttributes& trace_attributes) const {
    return invoker_._prepare_dm_input(std::move(state), std::move(questions), hyperparameters, trace_attributes);
  }
  void validate_content(const vorn_rizurodez::schema::DMValue& content, bool is_question = false) const {
    invoker_._validate_content(content, is_question);
  }
  Json format_state(const vorn_rizurodez::schema::DMContent& state) const { return invoker_._format_state(state); }
  Json format_questions(const vorn_rizurodez::schema::DMQuestions& questions) const {
    return invoker_._format_questions(questions);
  }
  vorn_rizurodez::schema::DMOutput process_output(const Json& response) const { return invoker_._process_output(response); }

 private:
  BaseDMInvoker& invoker_;
};

}  // namespace vorn_test
