#pragma once
// What the Chat Completions invoker tests read of an invoker's protected side: the built-in
// request fragment, formatted messages, the reply processing and the tracing provider name.
//
//   Json fragment = vorn_test::ChatCompletionsLMInvokerTestPeer::builtin_config(*invoker);

#include <string>
#include <vector>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace vorn_test {

class ChatCompletionsLMInvokerTestPeer {
 public:
  using Invoker = vorn_rizurodez::lm_invoker::OpenAIChatCompletionsLMInvoker;
  using Json = nlohmann::ordered_json;

  static Json builtin_config(const Invoker& invoker) { return invoker.builtin_config(); }
  static Json format_messages(Invoker& invoker, const std::vector<vorn_rizurodez::schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
  static vorn_rizurodez::schema::LMOutput standard_output(const Invoker& invoker, const Json& result) {
    return invoker._process_standard_output(result);
  }
  static std::string otel_provider_name(const Invoker& invoker) { return invoker._get_otel_provider_name(); }
  static bool is_string_typed(const Json& prop) { return Invoker::_is_string_typed(prop); }
};

}  // namespace vorn_test
