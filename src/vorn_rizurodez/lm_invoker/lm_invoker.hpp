#pragma once
// The base of every language-model invoker: a provider class supplies only its hooks
// (`_format_messages`, `_invoke`, and whichever content parsers and capabilities it has);
// everything around them (input processing, validation, the configuration merge, the
// retry loop with its timeout, the tool loop and summed usage) lives here.
//
//   class MyInvoker : public BaseLMInvoker {
//    public:
//     MyInvoker(ModelId id, Options options) : BaseLMInvoker(std::move(id), traits(), std::move(options)) {}
//    protected:
//     Json _format_messages(const std::vector<Message>& messages) override;
//     boost::asio::awaitable<LMOutput> _invoke(Json messages, Json config, OutputTransformerChain* streamer,
//                                              bool stream) override;
//   };
//   auto invoker = BaseLMInvoker::create<MyInvoker>(id, MyInvoker::Options{.tools = {weather}});
//   InvokeOptions call;
//   call.max_calls = 3;
//   LMOutput output = co_await invoker->invoke(messages, call);
//
// Every model call is one client span ("chat <model>") of the package tracer, covering
// all retry attempts of that call; the tool runs between calls belong to no span. What
// content the spans capture is read once when `invoke` starts (its `trace_config` over
// the process-wide settings) and carried explicitly through the invocation.
//
// Construction never calls a virtual function: what a provider class knows of itself
// (class name, capabilities, default and required configuration) comes in as
// `InvokerTraits`, and the one overridable step of construction, `_build_config`, runs in
// `initialize()`, which `create` calls once the object is complete.
//
// The public face is what callers use: the calls, the configuration setters and read-only
// accessors, the operation namespaces, the identity, `create`, `initialize` and
// `_shallow_copy`. Provider hooks and the helpers providers use are protected; the state is
// private, with protected accessors where a provider builds it (`mutable_builtin_config`).
// Tests reach the rest through their friend `vorn_test::LMInvokerTestPeer`.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_config.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/operations/operations_invoker.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_config.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"
#include "vorn_rizurodez/schema/context_window.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/lm_input.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/message.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"
#include "vorn_rizurodez/utils/invoker_settings.hpp"

// Named here, included where used: every provider invoker, test and processor includes
// this header, so it carries declarations only of what it does not hold by value.
namespace vorn_core {
class EventEmitter;
class Logger;
}  // namespace vorn_core
namespace otel {
class Attributes;
class Span;
}  // namespace otel
namespace vorn_rizurodez::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace vorn_rizurodez::observability {
class LMSpanAttributeSetter;
class LMStreamTraceState;
class LMTraceContext;
}  // namespace vorn_rizurodez::observability
namespace vorn_rizurodez::output_transformer {
class OutputTransformerChain;
}
namespace vorn_rizurodez::lm_invoker {
class BaseLMInvoker;
}
namespace vorn_test {
class LMInvokerTestPeer;
}
// The operation namespaces: "vorn_rizurodez/lm_invoker/operations/<name>_operations/..."
// declare them in full.
namespace vorn_rizurodez::lm_invoker::operations {
class BatchOperations;
class DataStoreOperations;
class FileOperations;
class SkillOperations;
template <class Invoker>
class BasicPromptOperations;
using PromptOperations = BasicPromptOperations<BaseLMInvoker>;
}  // namespace vorn_rizurodez::lm_invoker::operations

namespace vorn_rizurodez::lm_invoker {

using Json = nlohmann::ordered_json;

// What a provider class knows of itself, handed to the base constructor.
struct InvokerTraits {
  std::string class_name = "BaseLMInvoker";
  std::set<schema::NativeToolType> supported_native_tools;
  std::set<schema::AttachmentType> supported_attachments;
  std::set<schema::AttachmentType> supported_url_attachments;
  bool supports_assistant_attachments = false;
  Json default_config = Json::object();   // default hyperparameters of the class
  Json required_config = Json::object();  // keys every request of the provider carries
  // The class keeps a provider client under a client configuration; others warn that a
  // given `client_config` is ignored.
  bool supports_client_config = false;
};

// A client configuration as callers give it: the record (shared, compared by identity) or
// a mapping of its fields.
using ClientConfigArg = schema::ClientConfigArg;
// A content policy as callers give it: the record or a mapping of its fields.
using ContentPolicyArg = schema::ContentPolicyArg;

// The thinking setting as callers give it.
using ThinkingInput = std::variant<bool, schema::ThinkingConfig, Json>;

// What a provider keeps for one invocation or token count (files uploaded for it, say).
// The core opens it once, before the first model call; awaits `prepare` with the messages
// before every model call, outside the retry loop and its time limit; hands it to each
// attempt's `_prepare_messages`; and awaits `close` once the invocation ends, however it
// ends (`close` must not throw).
class LMInvocationScope {
 public:
  virtual ~LMInvocationScope() = default;
  virtual boost::asio::awaitable<void> prepare(const std::vector<schema::Message>& messages) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

class BaseLMInvoker : public operations::OperationsInvoker, public std::enable_shared_from_this<BaseLMInvoker> {
 public:
  struct Options {
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect: output metadata is always included
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    // Deprecated single transformers; an empty text or map counts as absent.
    std::optional<input_transformer::InputTransformer> input_transformer;
    std::optional<output_transformer::OutputTransformer> output_transformer;
    ThinkingInput thinking = false;
    std::optional<ClientConfigArg> client_config;
    std::optional<ContentPolicyArg> content_policy;
  };

  using InvocationScope = LMInvocationScope;

  ~BaseLMInvoker() override;
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // A new invoker of the same class that shares this one's member values (configuration,
  // tools, response schema, transformers, logger and the provider client state) without
  // being built again; changing the copy's configuration later leaves this invoker alone.
  // The copy's operation namespaces are its own, made on first use and bound to the copy,
  // so a prompt builder configured on it stays there. A class that does not override this
  // cannot be copied: RizurodezNotImplementedError naming the class.
  virtual std::shared_ptr<BaseLMInvoker> _shallow_copy() const;

  // Builds a provider invoker and finishes it (the virtual `_build_config` runs here).
  template <class Invoker, class... Args>
  static std::shared_ptr<Invoker> create(Args&&... args) {
    auto invoker = std::make_shared<Invoker>(std::forward<Args>(args)...);
    invoker->initialize();
    return invoker;
  }
  // The last step of construction; `create` calls it.
  void initialize();

  // ---- identity ----
  std::string model_id() const;
  std::string model_provider() const;
  std::string model_name() const;
  // The parsed model id (provider, name, path) that `model_id()` writes out.
  const schema::ModelId& parsed_model_id() const { return model_id_; }
  const std::string& class_name() const { return traits_.class_name; }
  const InvokerTraits& traits() const { return traits_; }

  // ---- configuration, as built at construction and by the setters ----
  const Json& default_config() const { return default_config_; }
  const std::optional<schema::ResponseSchema>& response_schema() const { return response_schema_; }
  const schema::ThinkingConfig& thinking() const { return thinking_; }
  // The invoker's own copy, the invoker's error translator appended.
  const vorn_core::RetryConfig& retry_config() const { return retry_config_; }
  const std::shared_ptr<const schema::ClientConfig>& client_config() const { return client_config_; }
  const std::optional<schema::ContentPolicy>& content_policy() const { return content_policy_; }
  // Tools the invoker runs itself, and the provider-side tools, as sorted from `tools`.
  const std::vector<vorn_core::Tool>& tools() const { return tools_; }
  const std::vector<schema::NativeTool>& native_tools() const { return native_tools_; }

  // Tools and response schema, replaceable at any time; each change rebuilds the
  // built-in configuration.
  virtual void set_tools(std::vector<schema::LMTool> tools);
  void clear_tools();
  virtual void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // ---- calls ----
  // Each keeps the invoker alive (`shared_from_this`) from the call until its awaitable
  // completes, so a caller may drop its pointer while the call is under way. An invoker
  // that no `shared_ptr` owns is kept alive by its owner.

  // The model's token limits and the input-token count of a request, under the retry configuration.
  boost::asio::awaitable<schema::ContextWindow> get_context_window();
  boost::asio::awaitable<std::int64_t> count_input_tokens(schema::LMInput messages);

  // One invocation: input processing once, then model calls (each under the retry
  // configuration) and tool runs until no tool call is left or `max_calls` calls are made.
  boost::asio::awaitable<schema::LMOutput> invoke(schema::LMInput messages);
  boost::asio::awaitable<schema::LMOutput> invoke(schema::LMInput messages, InvokeOptions options);

  // Releases what the invoker holds; the base holds nothing. An override keeps alive what
  // it releases until the release completes.
  virtual boost::asio::awaitable<void> release_resources();

  // ---- operation namespaces ----
  // Each made on first use and kept for the invoker's lifetime. A provider that supports a
  // family overrides the accessor to return its own subclass (made once, see
  // `namespace_once`); the bases refuse every provider operation. Their full declarations
  // are in "vorn_rizurodez/lm_invoker/operations/<family>_operations/...".
  virtual operations::BatchOperations& batch();
  virtual operations::DataStoreOperations& data_store();
  virtual operations::FileOperations& file();
  virtual operations::SkillOperations& skill();
  // Prompt building and invocation with prompt variables; the same for every invoker.
  operations::PromptOperations& prompt();

  // What the operation namespaces read of their invoker.
  std::string invoker_class_name() const override { return traits_.class_name; }
  const vorn_core::RetryConfig& invoker_retry_config() const override { return retry_config_; }
  std::exception_ptr resolve_invoker_error(const std::exception_ptr& error) const override;
  const vorn_core::Logger& invoker_logger() const override { return _logger(); }

 protected:
  BaseLMInvoker(schema::ModelId model_id, InvokerTraits traits, Options options);
  // For `_shallow_copy` overrides: copies every member value, keeps the copied invoker's
  // finished construction (nothing is rebuilt) and leaves every namespace unmade.
  BaseLMInvoker(const BaseLMInvoker& other);

  // The make-once-and-keep rule of the namespace accessors, for provider overrides:
  //   BatchOperations& batch() override { return namespace_once<AcmeBatchOperations>(acme_batch_); }
  template <class Namespace, class Held>
  Namespace& namespace_once(std::unique_ptr<Held>& slot) {
    if (!slot) slot = std::make_unique<Namespace>(*this);
    return static_cast<Namespace&>(*slot);
  }

  // ---- provider hooks ----
  // Builds the request fragment every call carries into `mutable_builtin_config()`; runs
  // once after construction and after each change of tools or response schema.
  virtual void _build_config();
  virtual std::pair<std::vector<schema::Message>, Json> _handle_system_message(std::vector<schema::Message> messages);
  virtual boost::asio::awaitable<std::vector<schema::Message>> _prepare_messages(std::vector<schema::Message> messages);
  // What a provider keeps for one invocation (see `LMInvocationScope`); none by default.
  virtual boost::asio::awaitable<std::shared_ptr<InvocationScope>> _open_invocation_scope();
  // The attempt's preparation with the invocation's scope (null when there is none); the
  // default is the one-argument hook.
  virtual boost::asio::awaitable<std::vector<schema::Message>> _prepare_messages(std::vector<schema::Message> messages,
                                                                                  InvocationScope* scope);
  // Every provider overrides both; the base bodies raise the not-implemented error.
  virtual Json _format_messages(const std::vector<schema::Message>& messages) = 0;
  virtual boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                           output_transformer::OutputTransformerChain* streamer,
                                                           bool stream) = 0;
  virtual boost::asio::awaitable<schema::ContextWindow> _get_context_window();
  virtual boost::asio::awaitable<std::int64_t> _count_input_tokens(Json messages, Json config);
  // The provider name recorded on spans; classes reaching several services override it.
  virtual std::string _get_otel_provider_name() const;

  // Content parsers: `_parse_content` dispatches; the six parsers refuse unless overridden.
  Json _parse_content(const schema::MessageContent& content, const Json& kwargs = Json::object());
  virtual Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content);
  virtual Json _parse_url_attachment(const std::shared_ptr<schema::Attachment>& content);
  virtual Json _parse_tool_call(const schema::ToolCall& content);
  virtual Json _parse_tool_result(const schema::ToolResult& content);
  virtual Json _parse_thinking(const schema::Thinking& content);
  virtual Json _parse_text(const std::string& content, const Json& kwargs);

  // ---- validation ----
  void _validate_messages(const std::vector<schema::Message>& messages) const;
  void _validate_message(const schema::Message& message) const;
  void _validate_message_content(schema::MessageRole role, const schema::MessageContent& content) const;
  static void _validate_content_role(schema::MessageRole role, const std::set<schema::MessageRole>& allowed_roles);
  void _validate_attachment(const schema::Attachment& content) const;
  static void _validate_response_schema(const std::optional<schema::ResponseSchema>& response_schema);

  // ---- helpers for providers ----
  static std::vector<schema::Message> _merge_adjacent_tool_result_messages(const std::vector<schema::Message>& messages);
  std::pair<std::vector<schema::Message>, std::optional<std::string>> _separate_system_message(
      std::vector<schema::Message> messages) const;
  static std::optional<std::string> _get_system_message(const schema::LMInput& messages);
  static std::optional<std::string> _get_system_message(const std::vector<schema::Message>& messages);
  static vorn_core::Tool _create_response_schema_tool(const schema::ResponseSchema& response_schema);
  // A strict copy of a JSON-schema object: every property required, no others allowed,
  // nullable unions narrowed, defaults dropped. The given schema is not changed.
  static Json _handle_json_schema_optional_field(Json schema);
  // The structured output as given when it is a mapping; RizurodezTypeError otherwise.
  Json _extract_structured_output(Json structured_output) const;
  bool _has_native_tool(schema::NativeToolType tool_type) const;

  // One logger per invoker, named after its class, made on first use.
  const vorn_core::Logger& _logger() const;

  // The input processing of one invocation, for batch namespaces that build many requests
  // at once: the processed messages and the runtime configuration.
  std::pair<std::vector<schema::Message>, Json> _process_batch_input(schema::LMInput messages,
                                                                     const std::optional<Json>& config) {
    return _process_input(std::move(messages), config);
  }

  // ---- state a provider class builds ----
  const Json& builtin_config() const { return builtin_config_; }
  Json& mutable_builtin_config() { return builtin_config_; }
  // Providers with deprecated switches that add native tools (an image-generation flag,
  // data stores) edit the sorted list before the fragment is built.
  std::vector<schema::NativeTool>& mutable_native_tools() { return native_tools_; }

 private:
  // Tests read and set the state through this peer (tests/support/lm_invoker_test_peer.hpp).
  friend class ::vorn_test::LMInvokerTestPeer;

  void _handle_deprecated_io_transformers(const std::optional<input_transformer::InputTransformer>& input_transformer,
                                          const std::optional<output_transformer::OutputTransformer>& output_transformer);
  schema::ThinkingConfig _normalize_thinking_config(const ThinkingInput& thinking) const;
  void _build_tools(std::vector<schema::LMTool> tools);

  // ---- input processing ----
  std::pair<std::vector<schema::Message>, Json> _process_input(schema::LMInput messages,
                                                              const std::optional<Json>& config);
  std::vector<schema::Message> _apply_content_policy(std::vector<schema::Message> messages) const;
  std::vector<schema::Message> _apply_attachment_context(std::vector<schema::Message> messages) const;

  // ---- the calls behind the public ones; `keep_alive` owns this invoker (null when no
  // shared_ptr does) from the public call until the coroutine ends ----
  boost::asio::awaitable<schema::ContextWindow> _get_context_window_call(std::shared_ptr<BaseLMInvoker> keep_alive);
  boost::asio::awaitable<std::int64_t> _count_input_tokens_call(std::shared_ptr<BaseLMInvoker> keep_alive,
                                                                schema::LMInput messages);
  boost::asio::awaitable<schema::LMOutput> _invoke_call(std::shared_ptr<BaseLMInvoker> keep_alive,
                                                        schema::LMInput messages, InvokeOptions options);
  // One model call: one client span around the retry loop.
  boost::asio::awaitable<schema::LMOutput> _invoke_with_span(const std::vector<schema::Message>& messages,
                                                             const Json& config,
                                                             std::shared_ptr<vorn_core::EventEmitter> event_emitter,
                                                             const observability::LMTraceContext& trace_context,
                                                             InvocationScope* scope = nullptr);
  // One attempt of a model call; `stream_trace` (streaming calls only) times the first chunk.
  boost::asio::awaitable<schema::LMOutput> _invoke_single(const std::vector<schema::Message>& messages,
                                                          const Json& config,
                                                          std::shared_ptr<vorn_core::EventEmitter> event_emitter,
                                                          observability::LMStreamTraceState* stream_trace,
                                                          InvocationScope* scope = nullptr);
  // Starts the span of one model call: "chat <model name>" (or "chat"), kind client, the
  // caller's attributes, then the operation, provider, stream flag and model.
  std::shared_ptr<otel::Span> _build_invoke_span(bool stream, const otel::Attributes& trace_attributes) const;
  boost::asio::awaitable<schema::Message> _invoke_tool(schema::ToolCall tool_call) const;
  static schema::Message _build_tool_call_message(const schema::LMOutput& lm_output);

  schema::ModelId model_id_;
  InvokerTraits traits_;
  Json default_config_ = Json::object();
  std::optional<schema::ResponseSchema> response_schema_;
  schema::ThinkingConfig thinking_;
  std::optional<bool> output_analytics_;  // always none
  vorn_core::RetryConfig retry_config_;
  std::shared_ptr<const schema::ClientConfig> client_config_;
  std::optional<schema::ContentPolicy> content_policy_;
  // Resolves raw provider errors outside the retry loop (the batch namespace uses it).
  std::shared_ptr<const exceptions::error_extractor::BaseErrorExtractor> error_extractor_;
  std::shared_ptr<const observability::LMSpanAttributeSetter> span_setter_;
  std::vector<input_transformer::InputTransformerConfig> input_transformers_;
  std::vector<output_transformer::OutputTransformerConfig> output_transformers_;
  std::vector<vorn_core::Tool> tools_;
  std::vector<schema::NativeTool> native_tools_;
  std::vector<std::pair<std::string, vorn_core::Tool>> tool_dict_;  // name -> tool, one entry per name
  Json builtin_config_ = Json::object();
  mutable std::shared_ptr<vorn_core::Logger> logger_;
  bool initialized_ = false;
  std::unique_ptr<operations::BatchOperations> batch_;
  std::unique_ptr<operations::DataStoreOperations> data_store_;
  std::unique_ptr<operations::FileOperations> file_;
  std::unique_ptr<operations::SkillOperations> skill_;
  std::unique_ptr<operations::PromptOperations> prompt_;
};

// Combines the usage of a tool-loop call with that of the calls before it: both present
// are summed; an "invalid" usage mark of the earlier output is carried forward.
void combine_usage(const schema::LMOutput& previous, schema::LMOutput& next);

}  // namespace vorn_rizurodez::lm_invoker
