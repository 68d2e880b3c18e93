#pragma once
// The language-model invoker for Datasaur LLM Projects deployments, reached through their
// Chat-Completions-shaped interface. Two Datasaur interfaces sit behind one class, chosen by
// the credentials given:
//
//   // Deployment API: an API key (or DATASAUR_API_KEY)
//   auto deployment = DatasaurLMInvoker::create({
//       .base_url = "https://deployment.datasaur.ai/api/deployment/<team>/<deployment>/", .api_key = key});
//
//   // AgentKit: a compact JWE bearer token minted from a shared secret for every attempt
//   auto agentkit = DatasaurLMInvoker::create({.base_url = "https://agentkit.example/v1/",
//                                              .jwe_secret_or_config = std::string(secret), .citations = true});
//
// Each attempt builds its own client (and, in AgentKit mode, a fresh token) and closes it
// afterwards; nothing is kept between calls, so `client_config` does not apply. The
// deployment takes plain conversations: tools, response schemas, system messages next to
// other messages and tool contents are refused. With `citations` on, the "contexts" that a
// reply or a chunk carries become citation items.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/datasaur.hpp"

namespace vorn_core {
class WallClock;
}
namespace vorn_test {
class DatasaurLMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

inline constexpr std::string_view TOOL_CALLING_NOT_SUPPORTED_MESSAGE =
    "This model does not support tool calling. Remove the tools and retry.";

class DatasaurLMInvoker : public OpenAIChatCompletionsLMInvoker {
  class DatasaurKey {
    friend class DatasaurLMInvoker;
    DatasaurKey() = default;
  };

 public:
  // The AgentKit credential: a shared secret, a map of `DatasaurJWEConfig` fields, or the record.
  using JWESecretOrConfig = std::variant<std::string, Json, DatasaurJWEConfig>;

  struct Options {
    std::string base_url;  // required: the deployment's address, or AgentKit's versioned root
    std::optional<std::string> api_key;
    std::optional<JWESecretOrConfig> jwe_secret_or_config;
    // Further client options ("default_headers", "organization", "project"), laid over the
    // derived "base_url", "timeout", "max_retries" and, with a key, "api_key".
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    bool citations = false;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;  // stored, without effect (warned)
    std::optional<ContentPolicyArg> content_policy;
    // The clock of the tokens' "iat" and "exp"; the system clock when null (tests set it).
    const vorn_core::WallClock* clock = nullptr;
  };

  // RizurodezValueError for both or neither credential, a malformed JWE configuration, a
  // `model_kwargs` option the client does not take, or "api_key" in `model_kwargs` in
  // AgentKit mode.
  static std::shared_ptr<DatasaurLMInvoker> create(Options options);
  DatasaurLMInvoker(DatasaurKey, Options options);

  const std::optional<DatasaurJWEConfig>& jwe_config() const { return jwe_config_; }
  bool citations() const { return citations_; }
  // The options of every client (the key masked when shown).
  const Json& client_kwargs() const { return datasaur_client_kwargs_; }

  // Always refused: the deployment takes no tools and no response schema.
  void set_tools(std::vector<schema::LMTool> tools) override;
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema) override;

  // Nothing is kept between calls: returns at once.
  boost::asio::awaitable<void> release_resources() override;
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  DatasaurLMInvoker(const DatasaurLMInvoker& other) = default;

  // The derived client options and the AgentKit configuration (none with an API key).
  std::pair<Json, std::optional<DatasaurJWEConfig>> _resolve_auth(const std::string& base_url,
                                                                  const std::optional<std::string>& api_key,
                                                                  const std::optional<JWESecretOrConfig>& jwe) const;
  // The secret's UTF-8 bytes cut or zero-padded to the configuration's key length.
  std::string _build_jwe_key() const;
  // A new compact JWE token; ProviderAuthError when it cannot be made.
  std::string _create_jwe_token() const;

  std::pair<std::vector<schema::Message>, Json> _handle_system_message(std::vector<schema::Message> messages) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;

  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;

  schema::LMOutput _process_standard_output(const Json& result) const;
  void _process_text(const Json& message, schema::LMOutput& output) const override;
  void _process_citations(const Json& response, schema::LMOutput& output) const override;
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      ChatChunkSource result, output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<void> _process_citation_delta(const Json& response, ChatStreamState& state,
                                                       schema::LMOutput& output,
                                                       output_transformer::OutputTransformerChain& streamer) const;

 private:
  friend class ::vorn_test::DatasaurLMInvokerTestPeer;

  Json datasaur_client_kwargs_ = Json::object();
  std::optional<DatasaurJWEConfig> jwe_config_;
  bool citations_ = false;
  const vorn_core::WallClock* clock_ = nullptr;
};

}  // namespace vorn_rizurodez::lm_invoker
