#pragma once
// The language-model invoker for the OpenAI Responses interface, and for any endpoint that
// serves the same interface under another base URL.
//
//   auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5-nano", .api_key = key});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
//   auto local = OpenAILMInvoker::create({
//       .model_name = "my-model",
//       .api_key = "placeholder",                       // the endpoint needs none
//       .base_url = "http://localhost:8000/v1",
//       .tools = {weather_tool, NativeTool::web_search()},
//       .thinking = schema::ThinkingConfig({.effort = "low"}),
//       .client_config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}),
//   });
//
// Construction builds the request fragment that every request carries (function tools,
// native tools, the strict JSON-schema format, reasoning and the include list); each call
// sends one `responses.create` request, plain or streamed, on a client taken from the
// client lifecycle (one client per call by default, a kept one with a persistent
// configuration). Retries and the time limit belong to the invoker's retry configuration:
// the client itself never retries.
//
// Callers see `create`, `Options`, `client()`, `set_data_stores` and the base invoker's
// face; the hooks are protected and the client and MCP state private (tests read it through
// `vorn_test::OpenAILMInvokerTestPeer`).
//
// MCP credentials never sit in the stored fragment: an MCP tool's authentication (a token,
// OAuth credentials or a token function) is kept beside it and resolved into a copy of the
// configuration of each request (and of each token count), so every request carries a
// current token and no credential object is ever serialised.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_output.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace provider_clients::openai {
class AsyncOpenAI;
}
namespace vorn_rizurodez::client_management {
class ManagedClient;
class PersistentClientMixin;
}  // namespace vorn_rizurodez::client_management
namespace vorn_test {
class OpenAILMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

class OpenAIBatchOperations;

// How MCP native-tool arguments are renamed in the Responses tool entry, in order.
inline const std::vector<std::pair<std::string_view, std::string_view>>& MCP_TOOL_KEY_MAP() {
  static const std::vector<std::pair<std::string_view, std::string_view>> map{
      {"connector_id", "connector_id"}, {"auth", "authorization"}, {"url", "server_url"},
      {"allowed_tools", "allowed_tools"}};
  return map;
}

class OpenAILMInvoker : public BaseLMInvoker {
 protected:
  // Only the invokers' own factories construct: construction is finished by `initialize`.
  class ConstructionKey {
    friend class OpenAILMInvoker;
    friend class AzureOpenAILMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_name;
    // Absent: the client reads `OPENAI_API_KEY`, and only for OpenAI's own endpoint.
    std::optional<std::string> api_key;
    std::string base_url = std::string(OPENAI_DEFAULT_URL);
    // Further client options ("default_headers", "organization", "project"); the key, base
    // URL, time limit and retry count of the invoker replace same-named entries.
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    ThinkingInput thinking = false;
    bool image_generation = false;                                 // deprecated: NativeTool::image_generation()
    std::optional<std::vector<schema::AttachmentStore>> data_stores;  // deprecated: NativeTool::data_store()
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::vector<OutputHooks> output_hooks;                                     // beta
    std::vector<StreamingHooks> streaming_hooks;                               // beta
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  // Builds a finished invoker. Throws the construction errors of the invoker core, and
  // RizurodezValueError for a data store of another provider.
  static std::shared_ptr<OpenAILMInvoker> create(Options options);

  // Public for `std::make_shared` only: the key is the factories' own.
  OpenAILMInvoker(ConstructionKey, Options options);
  ~OpenAILMInvoker() override;

  // The retained client. RizurodezRuntimeError in the ephemeral lifecycle; null after
  // `release_resources` until the next call builds a new one.
  std::shared_ptr<provider_clients::openai::AsyncOpenAI> client() const;

  // Deprecated: replaces the data stores and every data-store native tool, then rebuilds
  // the request fragment.
  void set_data_stores(std::vector<schema::AttachmentStore> stores);

  // Closes the clients this invoker owns; the client state is kept alive until the release
  // completes, even when the invoker is dropped first.
  boost::asio::awaitable<void> release_resources() override;

  // The batch namespace (OpenAIBatchOperations), made on first use and kept; a copy makes
  // its own.
  operations::BatchOperations& batch() override;
  // The file namespace (OpenAIFileOperations) and the vector stores
  // (OpenAIDataStoreOperations), each made on first use and kept; a copy makes its own.
  operations::FileOperations& file() override;
  operations::DataStoreOperations& data_store() override;

  // A copy sharing the client state: both invokers use, rebuild and release one client.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  // The shared construction of this class and its Azure variant: the base invoker, the
  // deprecated switches, the client options and the client registration.
  struct SharedOptions {
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    ThinkingInput thinking = false;
    bool image_generation = false;
    std::optional<std::vector<schema::AttachmentStore>> data_stores;
    std::optional<input_transformer::InputTransformer> input_transformer;
    std::optional<output_transformer::OutputTransformer> output_transformer;
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };
  OpenAILMInvoker(schema::ModelId model_id, InvokerTraits traits, SharedOptions options);
  // Shares the client state; the copy's MCP references are its own from its next rebuild.
  OpenAILMInvoker(const OpenAILMInvoker& other);

  // The traits of this class and of classes that reuse it under their own name.
  static InvokerTraits openai_traits(std::string class_name = "OpenAILMInvoker");

  // Client options in order: `model_kwargs`, then the fixed key and base URL (in the given
  // order), time limit and retry count. Then the client is registered (built now in the
  // persistent lifecycle).
  enum class ClientKeyOrder { api_key_first, base_url_first };
  void _finish_client_setup(const std::optional<Json>& model_kwargs, Json api_key, const std::string& base_url,
                            ClientKeyOrder order = ClientKeyOrder::api_key_first);

  // ---- request building ----
  void _build_config() override;
  void _handle_deprecated_features();
  void _validate_config() const;
  Json _format_tool(const vorn_core::Tool& tool) const;
  // The tool entry of a native tool. An MCP tool's authentication is entered as a
  // reference that `_transform_mcp_connector_auth` resolves per request (see
  // `_register_mcp_auth`).
  Json _format_native_tool(const schema::NativeTool& tool);
  Json _format_response_schema(const schema::ResponseSchema& response_schema) const;
  // The configuration to send: "mcp_connector_auth_kwargs" taken out and every MCP
  // authentication reference replaced by a current token. `config` is not changed.
  boost::asio::awaitable<Json> _transform_mcp_connector_auth(Json config);

  // ---- messages ----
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
  // A new client made from the client options and the configuration's HTTP client.
  std::shared_ptr<client_management::ManagedClient> _create_client() const;

  // ---- replies (the work is the output processor's) ----
  schema::LMOutput _process_standard_output(const Json& response) const;
  // The output of a reply's body: read without its JSON where it allows (a text answer and no
  // output hooks), else read as JSON; the same output either way.
  schema::LMOutput _process_reply_body(std::string_view body) const;
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      StreamEventSource response, output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      StreamEventSource response, ReadyStreamEventSource ready,
      output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      ResponseEventSource response, output_transformer::OutputTransformerChain& streamer) const;

 private:
  // Tests read the state through this peer (tests/support/openai_lm_invoker_test_peer.hpp).
  friend class ::vorn_test::OpenAILMInvokerTestPeer;
  // The batch namespace builds requests with the invoker's input processing and formatting,
  // converts results with its output processing, and calls through its client state.
  friend class OpenAIBatchOperations;
  // The file and vector-store namespaces call through the client state.
  friend class OpenAIFileOperations;
  friend class OpenAIDataStoreOperations;

  // The shared construction's options out of this class's own.
  static SharedOptions shared_options(Options& options);
  // Checks the data stores `_build_config` would send, without logging, so that a bad store
  // fails construction before any client exists.
  void check_data_stores_before_registration() const;
  std::string _register_mcp_auth(const schema::MCPConnectorAuth& auth);
  // The token of the authorization `reference` of the MCP tool entry `tool_entry` (which
  // names the tool in errors).
  boost::asio::awaitable<std::string> resolve_mcp_auth(const Json& reference, const Json& auth_kwargs,
                                                       const Json& tool_entry) const;
  boost::asio::awaitable<schema::LMOutput> invoke_on_client(provider_clients::openai::AsyncOpenAI& client,
                                                            Json request,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream);

  bool image_generation_ = false;
  std::vector<schema::AttachmentStore> data_stores_;
  // The options the client is built from, and the identity a client manager compares.
  Json client_kwargs_ = Json::object();
  std::vector<OutputHooks> output_hooks_;
  std::vector<StreamingHooks> streaming_hooks_;
  // Shared with copies (`_shallow_copy`); its client factory holds no invoker.
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
  // MCP authentications by reference, of the current and the previous request fragment
  // (a request copied from the previous fragment may still be on its way).
  struct McpAuthGeneration {
    std::uint64_t generation = 0;
    std::map<std::string, schema::MCPConnectorAuth> entries;
  };
  McpAuthGeneration mcp_auth_current_;
  McpAuthGeneration mcp_auth_previous_;
  std::uint64_t mcp_auth_generation_ = 0;
  std::uint64_t mcp_auth_instance_ = 0;  // tells this invoker's references from any other's
  std::unique_ptr<OpenAIBatchOperations> openai_batch_;
  std::unique_ptr<operations::FileOperations> openai_file_;
  std::unique_ptr<operations::DataStoreOperations> openai_data_store_;
};

}  // namespace vorn_rizurodez::lm_invoker
