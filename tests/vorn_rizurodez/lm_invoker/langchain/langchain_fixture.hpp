/*
 * Supplies the shared pieces of the LangChain tests. The lookup tool answers "sunny in <city>",
 * the Person schema has one required name field, and stream_call sends "Hi" through an invoker
 * with a recording emitter attached, returning both the output and the events that were emitted.
 */
#pragma once
// LangChain invokers over a scripted chat model, and the tools the tests bind.

#include <memory>
#include <string>

#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_langchain.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/langchain_lm_invoker.hpp"

namespace vorn_test {

inline vorn_core::Tool langchain_tool(std::string name) {
  vorn_core::Tool tool;
  tool.name = std::move(name);
  tool.description = "Looks something up.";
  tool.input_schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};
  tool.func = [](nlohmann::ordered_json args) -> boost::asio::awaitable<nlohmann::ordered_json> {
    // A missing city gives "sunny in ?". The tool-loop test expects "sunny in Oslo" back as the
    // tool message.
    co_return nlohmann::ordered_json("sunny in " + args.value("city", std::string("?")));
  };
  return tool;
}

// Its title "Person" is the name the structured-output test expects in the response format.
inline nlohmann::ordered_json person_schema() {
  return {{"title", "Person"},
          {"type", "object"},
          {"properties", {{"name", {{"type", "string"}}}}},
          {"required", {"name"}},
          {"additionalProperties", false}};
}

// A streamed call of `invoker` and the events it emitted.
struct StreamedCall {
  vorn_rizurodez::schema::LMOutput output;
  std::shared_ptr<RecordingEventHandler> recorded;
};
inline StreamedCall stream_call(const std::shared_ptr<vorn_rizurodez::lm_invoker::LangChainLMInvoker>& invoker,
                                vorn_rizurodez::lm_invoker::InvokeOptions call = {}) {
  auto [emitter, recorded] = recording_emitter();
  // Setting the emitter on the call is what makes the invoker stream; the recorder keeps every
  // event for the assertions.
  call.event_emitter = emitter;
  auto output = run(invoker->invoke("Hi", call));
  return {std::move(output), recorded};
}

}  // namespace vorn_test
