#pragma once
// The keyword arguments of `BaseLMInvoker::invoke` after the messages.
//
//   InvokeOptions call;
//   call.max_calls = 3;                                            // tool loop of up to three model calls
//   call.trace_attributes = Json{{"tenant", "acme"}};              // on every span of this invocation
//   call.trace_config = Json{{"lm_trace_content", {{"input_text", true}}}};
//   co_await invoker->invoke(messages, call);
//
// `trace_config` maps capture-domain names ("lm_trace_content") to that domain's settings
// (a JSON object of its fields, or an LMTraceContentConfig turned into JSON) or null to
// keep the domain as configured. The settings are read once when the invocation starts
// and hold for that invocation only.

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "vorn_core/event.hpp"

namespace vorn_rizurodez::lm_invoker {

struct InvokeOptions {
  std::optional<nlohmann::ordered_json> hyperparameters;   // none: the invoker's default hyperparameters
  std::shared_ptr<vorn_core::EventEmitter> event_emitter;  // given: the call streams to it
  int max_calls = 1;                                        // model calls allowed, the first included
  std::optional<nlohmann::ordered_json> trace_attributes;  // extra attributes of every span
  std::optional<nlohmann::ordered_json> trace_config;      // capture-domain name -> settings
};

}  // namespace vorn_rizurodez::lm_invoker
