#pragma once
// The language-model invoker for any endpoint of the OpenAI Chat Completions interface
// (OpenAI itself by default, or a compatible endpoint named by its base URL), and the base
// of the family of provider invokers built on it (DeepSeek, OpenRouter, SEA-LION, Snowflake).
//
//   auto invoker = OpenAIChatCompletionsLMInvoker::create({.model_name = "gpt-4.1-mini", .api_key = key});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
//   auto local = OpenAIChatCompletionsLMInvoker::create({
//       .model_name = "qwen3", .base_url = "http://localhost:8000/v1", .tools = {weather}});
//
// Each call sends one `chat.completions.create` request, plain or streamed, on a client taken
// from the client lifecycle (one per call by default, a kept one with a persistent
// configuration). The client never retries: retries and the time limit belong to the
// invoker's retry configuration.
//
// Keys: the generic invoker sends the key it is given. Without one, `OPENAI_API_KEY` is read
// only when the base URL is OpenAI's own endpoint; any other endpoint gets no key, so the
// OpenAI key never travels to a third party. The provider subclasses each take their own key
// (argument or their own environment variable) and refuse to be built without it.
//
// Output is built by small per-kind hooks that a provider class replaces one at a time
// (`_process_thinking`, `_process_text`, `_process_tool_call`, `_process_citations`,
// `_process_analytics`, and for streams `_process_thinking_delta`, `_process_text_delta`,
// `_process_tool_call_delta`). Streams are cut into blocks: one block of one kind (text,
// thinking, tool calls) is open at a time; a fragment of another kind closes it. Streamed
// tool calls are gathered per (choice, index), so interleaved pieces of several calls
// assemble correctly, and flushed in that order when their block closes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "vorn_rizurodez/schema/stream_buffer.hpp"

namespace provider_clients::openai {
class AsyncOpenAI;
}
namespace vorn_rizurodez::client_management {
class ManagedClient;
class PersistentClientMixin;
}  // namespace vorn_rizurodez::client_management
namespace vorn_test {
class ChatCompletionsLMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

class DeepSeekLMInvoker;
class OpenRouterLMInvoker;
class SeaLionLMInvoker;
class SnowflakeLMInvoker;

// The further providers served by the generic invoker: base URL and the environment
// variable of their key, in table order (the invoker factory and the tracing provider name
// read it).
struct CompatibleProviderConfig {
  schema::ModelProvider provider;
  std::string_view base_url;
  std::string_view api_key_env;
};
const std::vector<CompatibleProviderConfig>& OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG();

// The fields a reply message or a stream delta may carry thinking text under, in lookup order.
inline constexpr std::array<std::string_view, 2> REASONING_ATTRIBUTES{"reasoning_content", "reasoning"};

// The message of the error raised when a stream ends before its "[DONE]" sentinel.
inline constexpr std::string_view CHAT_COMPLETIONS_STREAM_ENDED_EARLY_MESSAGE =
    "The response stream ended before the provider sent its final event. Please try again later.";

// The chunks of one streamed reply: the next chunk (valid until the next call), or null once
// the stream has ended.
using ChatChunkSource = std::function<boost::asio::awaitable<const Json*>()>;

// What one streamed call keeps while its chunks are read.
struct ChatStreamState {
  schema::StreamBuffer buffer;
  // Tool calls being gathered, by (choice index, tool-call index), each
  // {"id", "function": {"name", "arguments"}}; flushed in key order when their block closes.
  std::map<std::pair<std::int64_t, std::int64_t>, Json> tool_calls;
  // The choice whose delta is being processed.
  std::int64_t choice = 0;
};

class OpenAIChatCompletionsLMInvoker : public BaseLMInvoker, protected mixin::StreamingBufferMixin {
 protected:
  // Only the family's own factories construct: construction is finished by `initialize`.
  class ConstructionKey {
    friend class OpenAIChatCompletionsLMInvoker;
    friend class DeepSeekLMInvoker;
    friend class OpenRouterLMInvoker;
    friend class SeaLionLMInvoker;
    friend class SnowflakeLMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_name;
    // Absent: `OPENAI_API_KEY` at OpenAI's own endpoint, no key anywhere else. An endpoint
    // that needs no key takes a placeholder.
    std::optional<std::string> api_key;
    std::string base_url = std::string(OPENAI_DEFAULT_URL);
    // Further client options ("default_headers", "organization", "project", "http_client"
    // is given through `client_config`); the key, base URL, time limit and retry count of
    // the invoker replace same-named entries.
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
    bool include_raw_response = false;
    std::optional<ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<OpenAIChatCompletionsLMInvoker> create(Options options);
  // Public for `std::make_shared` only: the key is the factories' own.
  OpenAIChatCompletionsLMInvoker(ConstructionKey, Options options);
  ~OpenAIChatCompletionsLMInvoker() override;

  // The retained client. RizurodezRuntimeError in the ephemeral lifecycle.
  std::shared_ptr<provider_clients::openai::AsyncOpenAI> client() const;
  // The options every client of this invoker is made from (the key shown as given).
  const Json& client_kwargs() const { return client_kwargs_; }
  bool include_raw_response() const { return include_raw_response_; }

  boost::asio::awaitable<void> release_resources() override;

  // A copy sharing the client state: both invokers use, rebuild and release one client.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  // Shares the client state; the stream-buffer side reads the copy's own thinking setting.
  OpenAIChatCompletionsLMInvoker(const OpenAIChatCompletionsLMInvoker& other);

  // The arguments of the family's one initialisation path besides the model id.
  struct SharedOptions {
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;
    std::optional<output_transformer::OutputTransformer> output_transformer;
    ThinkingInput thinking = false;
    std::optional<ClientConfigArg> client_config;
    bool include_raw_response = false;
    std::optional<ContentPolicyArg> content_policy;
  };
  // The shared initialisation (every constructor of the family goes through it); the
  // built-in configuration is built by `initialize` afterwards.
  OpenAIChatCompletionsLMInvoker(schema::ModelId model_id, InvokerTraits traits, SharedOptions options);

  static InvokerTraits chat_completions_traits(std::string class_name = "OpenAIChatCompletionsLMInvoker");

  // `client_kwargs`: the `model_kwargs` entries, then "api_key", "base_url", "timeout" and
  // "max_retries" (0); then the client is registered (built now in the persistent lifecycle).
  void _register_client(const std::optional<Json>& model_kwargs, Json api_key, const std::string& base_url);

  std::string _get_otel_provider_name() const override;
  // A provider's own key: `api_key` when non-empty, else the environment variable (read now);
  // RizurodezValueError "The API key is missing. ..." when neither gives one.
  static std::string _resolve_provider_api_key(const std::optional<std::string>& api_key, std::string_view env_name);

  // ---- request configuration ----
  void _build_config() override;
  Json _format_tool(const vorn_core::Tool& tool) const;
  // A strict JSON-schema response format of a copy of the schema (the caller's is untouched);
  // a schema without a title is named "response_schema".
  Json _format_response_schema(const schema::ResponseSchema& response_schema) const;
  // "type" "string", a type list holding "string", or an "anyOf"/"oneOf" alternative that is.
  static bool _is_string_typed(const Json& prop);
  // "type" "object" or "array" (a type list or alternatives of them included), and not string-typed.
  static bool _is_structure_typed(const Json& prop);

  // ---- messages ----
  Json _format_messages(const std::vector<schema::Message>& messages) override;
  // The records of one message: normally one; a message holding tool results gives one tool
  // message per result, in order, then its other contents as one record of its own.
  Json _format_message(const schema::Message& message);
  Json _parse_text(const std::string& content, const Json& kwargs) override;
  Json _parse_thinking(const schema::Thinking& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) override;

  // ---- calls ----
  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;

  // ---- a complete reply ----
  schema::LMOutput _process_standard_output(const Json& result) const;
  // Raises the error a compatible endpoint embeds in a reply or chunk ("error": {...}).
  void _raise_if_response_error(const Json& response) const;
  virtual void _process_thinking(const Json& message, schema::LMOutput& output) const;
  virtual void _process_text(const Json& message, schema::LMOutput& output) const;
  virtual void _process_tool_call(const Json& message, schema::LMOutput& output) const;
  virtual void _process_citations(const Json& response, schema::LMOutput& output) const;
  virtual void _process_analytics(const Json& response, schema::LMOutput& output) const;
  // Whether tool calls of a reply are kept: both paths ask this one rule (the base: the
  // invoker has tools).
  virtual bool _accepts_tool_calls() const;
  // Tool-call arguments that an endpoint sent as JSON text where the tool's schema declares
  // an object or an array are decoded in place.
  void _normalize_output_tool_calls(schema::LMOutput& output) const;
  schema::ToolCall _normalize_tool_call(schema::ToolCall tool_call) const;
  // A ToolCall of a reply's tool-call record, its arguments decoded strictly into a map; a
  // record without a function name, or arguments that are no JSON object, is a malformed
  // reply (InvokerRuntimeError).
  schema::ToolCall _build_tool_call(const Json& call) const;
  // An integer usage count under `key` of `holder`; none when absent.
  std::optional<std::int64_t> _usage_count(const Json& holder, std::string_view key) const;
  // The first non-empty thinking text of a message or delta, in REASONING_ATTRIBUTES order.
  virtual std::optional<std::string> _extract_thinking_content(const Json& delta) const;

  // ---- a streamed reply ----
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      ChatChunkSource result, output_transformer::OutputTransformerChain& streamer) const;
  virtual boost::asio::awaitable<void> _process_thinking_delta(const Json& delta, ChatStreamState& state,
                                                               schema::LMOutput& output,
                                                               output_transformer::OutputTransformerChain& streamer) const;
  virtual boost::asio::awaitable<void> _process_text_delta(const Json& delta, ChatStreamState& state,
                                                           schema::LMOutput& output,
                                                           output_transformer::OutputTransformerChain& streamer) const;
  virtual boost::asio::awaitable<void> _process_tool_call_delta(const Json& delta, ChatStreamState& state,
                                                                schema::LMOutput& output,
                                                                output_transformer::OutputTransformerChain& streamer) const;
  // Closes the open block (gathered tool calls flushed first, in order) and opens one of `type_`.
  boost::asio::awaitable<void> _switch_stream_block(std::string_view type_, ChatStreamState& state,
                                                    schema::LMOutput& output,
                                                    output_transformer::OutputTransformerChain& streamer) const;
  // Every gathered tool call becomes a ToolCall item, in (choice, index) order.
  void _flush_tool_calls(ChatStreamState& state, schema::LMOutput& output) const;

 private:
  friend class ::vorn_test::ChatCompletionsLMInvokerTestPeer;

  // The shared initialisation's options out of this class's own.
  static SharedOptions shared_options(Options& options);
  boost::asio::awaitable<schema::LMOutput> invoke_on_client(provider_clients::openai::AsyncOpenAI& client, Json request,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream);

  bool include_raw_response_ = false;
  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
};

}  // namespace vorn_rizurodez::lm_invoker
