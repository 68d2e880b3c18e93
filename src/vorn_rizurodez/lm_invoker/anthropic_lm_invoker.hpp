#pragma once
// The language-model invoker for the Anthropic Messages interface.
//
//   auto invoker = AnthropicLMInvoker::create({.model_name = "claude-sonnet-4-5", .api_key = key});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
//   auto thinker = AnthropicLMInvoker::create({
//       .model_name = "claude-sonnet-4-5",
//       .tools = {weather_tool, NativeTool::web_search()},
//       .thinking = schema::ThinkingConfig({.kwargs = {{"budget_tokens", 4096}}}),
//       .client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}),
//   });
//
// Construction builds the request fragment every request carries (tools, the container of
// skills, the response-schema tool with its forced tool choice, thinking, effort and the
// beta list); each call sends one `beta.messages.create` or `beta.messages.stream` request
// on a client taken from the client lifecycle (one client per call by default). Retries and
// the time limit belong to the invoker's retry configuration: the client never retries.
//
// Thinking without a given `type` needs to know whether the model thinks adaptively. That
// is asked of the provider's model lookup once per invoker, asynchronously, before the
// first request that needs it (never from the constructor or a setter); a failed lookup
// warns and falls back to budgeted thinking.
//
// A bad configuration (a response schema with tools or thinking, an invalid skill, a
// thinking budget below 1024) is refused before anything changes: the invoker keeps the
// fragment and native tools it had.
//
// Callers see `create`, `Options`, `client_kwargs()`, `client()` and the base invoker's face;
// the hooks are protected and the client state private (tests read it through
// `vorn_test::AnthropicLMInvokerTestPeer`).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

namespace provider_clients::anthropic {
class AsyncAnthropic;
}
namespace vorn_core {
class AsyncMutex;
}
namespace vorn_rizurodez::client_management {
class ManagedClient;
class PersistentClientMixin;
}  // namespace vorn_rizurodez::client_management
namespace vorn_test {
class AnthropicLMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

class AnthropicBatchOperations;
class AnthropicFileOperations;
class AnthropicSkillOperations;

// The "max_tokens" every request carries unless its hyperparameters set one.
inline constexpr std::int64_t DEFAULT_MAX_TOKENS = 2048;
// The default, and the lowest allowed, budget of budgeted ("enabled") thinking.
inline constexpr std::int64_t DEFAULT_THINKING_BUDGET = 1024;
// The skill types a skill native tool may name, compared exactly.
inline const std::set<std::string>& VALID_SKILL_TYPES() {
  static const std::set<std::string> types{"anthropic", "custom"};
  return types;
}

// The message of the retryable error raised when a stream ends before "message_stop".
inline constexpr std::string_view ANTHROPIC_STREAM_ENDED_EARLY_MESSAGE =
    "The response stream ended before the provider sent its final event. Please try again later.";

class AnthropicLMInvoker : public BaseLMInvoker {
  class ConstructionKey {
    friend class AnthropicLMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_name;
    // Absent: the client reads `ANTHROPIC_API_KEY`, and only for Anthropic's own endpoint.
    std::optional<std::string> api_key;
    // Further client options ("base_url", "default_headers"); same-named entries replace
    // the key, time limit and retry count.
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    ThinkingInput thinking = false;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // Builds a finished invoker. Throws the construction errors of the invoker core and the
  // configuration errors above.
  static std::shared_ptr<AnthropicLMInvoker> create(Options options);

  // Public for `std::make_shared` only: the key is the factory's own.
  AnthropicLMInvoker(ConstructionKey, Options options);
  ~AnthropicLMInvoker() override;

  // The options every client of this invoker is built from ("api_key", "timeout",
  // "max_retries", then `model_kwargs`); also the identity a client manager compares.
  const Json& client_kwargs() const noexcept { return client_kwargs_; }

  // The retained client. RizurodezRuntimeError in the ephemeral lifecycle; null after
  // `release_resources` until the next call builds a new one.
  std::shared_ptr<provider_clients::anthropic::AsyncAnthropic> client() const;

  boost::asio::awaitable<void> release_resources() override;

  // A copy sharing the client state (both invokers use, rebuild and release one client) and
  // the thinking mode already looked up; its operation namespaces are its own.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

  // Made on first use and kept for the invoker's lifetime: AnthropicBatchOperations,
  // AnthropicFileOperations and AnthropicSkillOperations ("anthropic_operations.hpp").
  operations::BatchOperations& batch() override;
  operations::FileOperations& file() override;
  operations::SkillOperations& skill() override;

 protected:
  AnthropicLMInvoker(const AnthropicLMInvoker& other);

  // ---- request configuration ----
  void _build_config() override;
  Json _format_tool(const vorn_core::Tool& tool) const;
  // Throws RizurodezValueError for a skill of an invalid type or without a skill id.
  Json _format_native_tool(const schema::NativeTool& tool) const;
  // Completes a thinking record as far as the known mode allows: a missing "type" is taken
  // from `adaptive` when given, then the defaults of the mode are added; RizurodezValueError
  // for a budget below 1024 in budgeted mode. Changes nothing but `record`.
  static void _complete_thinking_record(Json& record, std::optional<bool> adaptive);
  // Whether the model thinks adaptively, asked of the provider on a client of its own;
  // every failure but cancellation warns and answers false.
  boost::asio::awaitable<bool> _supports_adaptive_thinking();

  // ---- messages ----
  // RizurodezValueError for a system message anywhere but first.
  std::pair<std::vector<schema::Message>, Json> _handle_system_message(std::vector<schema::Message> messages) override;
  Json _format_messages(const std::vector<schema::Message>& messages) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;
  Json _parse_thinking(const schema::Thinking& content) override;
  Json _parse_text(const std::string& content, const Json& kwargs) override;

  // ---- calls ----
  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;
  boost::asio::awaitable<std::int64_t> _count_input_tokens(Json messages, Json config) override;
  boost::asio::awaitable<schema::ContextWindow> _get_context_window() override;
  std::shared_ptr<client_management::ManagedClient> _create_client() const;

  // ---- replies ----
  // A finished message: every block through the processors, usage and stop reason, then
  // post-processing. Malformed messages raise schema::ValidationError (a missing or
  // mistyped field) or exceptions::InvokerRuntimeError (a block type the interface does
  // not have).
  schema::LMOutput _process_standard_output(const Json& message) const;
  // The block processors. Each returns at once for a block not of its kind; with a block id
  // the three that end a streamed block return the end event to emit (else null).
  output_transformer::EventPtr _process_text(const Json& block, schema::LMOutput& output,
                                             const std::string* block_id = nullptr) const;
  void _process_tool_call(const Json& block, schema::LMOutput& output) const;
  output_transformer::EventPtr _process_thinking(const Json& block, schema::LMOutput& output,
                                                 const std::string* block_id = nullptr) const;
  output_transformer::EventPtr _process_code_exec(const Json& block, schema::LMOutput& output,
                                                  const std::string* block_id = nullptr) const;
  void _process_code_exec_result(const Json& block, schema::LMOutput& output) const;
  void _process_citations(const Json& block, schema::LMOutput& output) const;
  void _process_analytics(const Json& message, schema::LMOutput& output) const;
  // Merges the texts of each stretch between other items and puts its citations after them,
  // when the output holds any citation.
  static schema::LMOutput& _postprocess_output(schema::LMOutput& output);
  static void _flush_buffers(std::vector<schema::LMOutputItem>& processed_outputs,
                             std::vector<schema::LMOutputItem>& citation_buffer, std::vector<std::string>& text_buffer);

 private:
  friend class ::vorn_test::AnthropicLMInvokerTestPeer;
  // The batch namespace builds requests with the invoker's input processing and formatting,
  // converts results with its output processing, and calls through its client state.
  friend class AnthropicBatchOperations;
  // The file, skill and skill-version namespaces call through the client state.
  friend class AnthropicFileOperations;
  friend class AnthropicSkillOperations;
  friend class AnthropicVersionOperations;

  // The thinking mode asked once, before the first request that needs it; `config`'s
  // thinking record is completed with it.
  boost::asio::awaitable<void> resolve_thinking_mode(Json& config);
  bool thinking_mode_pending() const;
  boost::asio::awaitable<schema::LMOutput> invoke_on_client(provider_clients::anthropic::AsyncAnthropic& client,
                                                            Json request,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream);
  // Checks one block of a reply against the interface's block types.
  void check_block(const Json& block) const;

  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
  // The answer of the model lookup, once asked (false after a failed lookup).
  std::optional<bool> adaptive_thinking_;
  std::unique_ptr<vorn_core::AsyncMutex> thinking_lookup_lock_;
  std::unique_ptr<AnthropicBatchOperations> anthropic_batch_;
  std::unique_ptr<AnthropicFileOperations> anthropic_file_;
  std::unique_ptr<AnthropicSkillOperations> anthropic_skill_;
};

}  // namespace vorn_rizurodez::lm_invoker
