#pragma once
// The language-model invoker for Snowflake Cortex, which speaks the Chat Completions
// interface at an account-specific endpoint. Images (inline or by URL) are the only
// attachments; thinking stays off.
//
//   auto invoker = SnowflakeLMInvoker::create({
//       .model_name = "claude-sonnet-4-5",
//       .base_url = "https://<account>.snowflakecomputing.com/api/v2/cortex/v1",
//   });   // bearer token (a PAT or an OAuth token) from SNOWFLAKE_PAT

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

class SnowflakeLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::string base_url;                // required: the account's Cortex endpoint, used as given
    std::optional<std::string> api_key;  // empty or absent: SNOWFLAKE_PAT
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // RizurodezValueError when no token is given or found, before anything else, and when
  // `base_url` is empty (there is no default endpoint).
  static std::shared_ptr<SnowflakeLMInvoker> create(Options options);
  SnowflakeLMInvoker(ConstructionKey, Options options);

  // A copy sharing the client state.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  SnowflakeLMInvoker(const SnowflakeLMInvoker& other) = default;

 private:
  SnowflakeLMInvoker(std::string api_key, Options&& options);
};

}  // namespace vorn_rizurodez::lm_invoker
