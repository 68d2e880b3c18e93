#pragma once
// The language-model invoker for DeepSeek's hosted Chat Completions endpoint.
//
//   auto invoker = DeepSeekLMInvoker::create({.model_name = "deepseek-chat"});   // key from DEEPSEEK_API_KEY
//   auto reasoner = DeepSeekLMInvoker::create({.model_name = "deepseek-reasoner", .thinking = true});
//
// A response schema is requested as one forced function tool named by the schema's title
// (no response format), and the tool's call becomes the structured output. Every request
// carries an explicit thinking switch ("thinking": {"type": "enabled" | "disabled"} at the
// body's top level). Usage reads DeepSeek's own cache-hit count; counts that do not add up
// mark the output's usage invalid instead of failing the call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

inline constexpr std::string_view DEEPSEEK_URL = "https://api.deepseek.com/v1";

class DeepSeekLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;  // empty or absent: DEEPSEEK_API_KEY
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;  // excludes `response_schema`
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    ThinkingInput thinking = false;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // RizurodezValueError when no key is given or found (before anything else), or when a
  // response schema comes with tools.
  static std::shared_ptr<DeepSeekLMInvoker> create(Options options);
  DeepSeekLMInvoker(ConstructionKey, Options options);

  // A copy sharing the client state.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  DeepSeekLMInvoker(const DeepSeekLMInvoker& other) = default;
  void _build_config() override;
  void _process_tool_call(const Json& message, schema::LMOutput& output) const override;
  void _process_text(const Json& message, schema::LMOutput& output) const override;
  void _process_analytics(const Json& response, schema::LMOutput& output) const override;
  // Tool calls are read whether or not the invoker has tools: with a response schema the
  // forced tool's call is the answer.
  bool _accepts_tool_calls() const override { return true; }

 private:
  DeepSeekLMInvoker(std::string api_key, Options&& options);
};

}  // namespace vorn_rizurodez::lm_invoker
