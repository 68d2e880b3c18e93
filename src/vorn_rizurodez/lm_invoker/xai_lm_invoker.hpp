#pragma once
// The language-model invoker for xAI chat and image models, over xAI's REST interface.
//
//   auto invoker = XAILMInvoker::create({.model_name = "grok-4", .api_key = key});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
//   auto searcher = XAILMInvoker::create({
//       .model_name = "grok-4",
//       .tools = {weather_tool, NativeTool::web_search({{"search_type", "x_search"}}), NativeTool::code_interpreter()},
//       .thinking = schema::ThinkingConfig({.effort = "high"}),
//   });
//   auto painter = XAILMInvoker::create({.model_name = "grok-2-image", .tools = {NativeTool::image_generation()}});
//
// No client is kept: every call and context-window lookup makes a client from
// `client_params()` ("timeout" from the retry configuration, "channel_options" switching
// the client's own retries off, "api_key" when given, plus `model_kwargs`) and closes it
// when the operation ends. Without a key the client reads `XAI_API_KEY`, and only for xAI's
// own endpoint. An invoker with the image-generation native tool sends every call to image
// generation; others sample a chat, plainly or streamed.
//
// A refused configuration (a response schema with tools, image generation on a model
// without "-image" in its name) changes nothing: tools, schema and fragment stay as they were.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/mixin/streaming_buffer_mixin.hpp"

namespace provider_clients::xai {
class AsyncClient;
}
namespace vorn_test {
class XAILMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

// The module constants of the xAI invoker (their own namespace: other providers have
// constants of the same names).
namespace xai_lm_invoker {
// A model whose name holds this is an image-generation model.
inline constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
// The image format asked of image generation.
inline constexpr std::string_view DEFAULT_IMAGE_RESPONSE_FORMAT = "base64";
// The tool-call type that marks a tool output as a code-execution run.
inline constexpr int CODE_EXECUTION_TOOL_CALL_TYPE = 4;
}  // namespace xai_lm_invoker

class XAIFileOperations;

// One streamed call's state: the block buffer, and the tool calls of the open tool-call
// block. A call's first piece carries its id and name; later pieces may carry only the
// call's index and more argument text, and pieces of several calls may alternate. Calls
// are therefore gathered by index (a piece without one continues the latest call of the
// same id, or else starts a call of its own) and moved into the output, in the order they
// began, when the block closes.
struct XAIStreamState {
  schema::StreamBuffer buffer;
  // {"id", "function": {"name", "arguments"}} of each call begun in the open block; a null
  // entry stands for a call of a tool that is not the invoker's own, whose pieces are dropped.
  std::vector<Json> tool_calls;
  std::map<std::int64_t, std::size_t> call_of_index;  // a piece's index -> its call in `tool_calls`
};

class XAILMInvoker : public BaseLMInvoker, protected mixin::StreamingBufferMixin {
  class ConstructionKey {
    friend class XAILMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_name;
    // Absent or empty: the client reads `XAI_API_KEY`, and only for xAI's own endpoint.
    std::optional<std::string> api_key;
    // Further client parameters ("base_url"); copied, never changed. "timeout" and
    // "channel_options" here are replaced, "api_key" only by a given `api_key`.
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
    std::optional<ClientConfigArg> client_config;                             // ignored, with a warning
    std::optional<ContentPolicyArg> content_policy;
  };

  // Builds a finished invoker. Throws the construction errors of the invoker core and the
  // configuration errors above; RizurodezValueError for client parameters the client refuses.
  static std::shared_ptr<XAILMInvoker> create(Options options);

  // Public for `std::make_shared` only: the key is the factory's own.
  XAILMInvoker(ConstructionKey, Options options);
  ~XAILMInvoker() override;

  // Whether the model name holds "-image".
  bool image_generation() const noexcept { return image_generation_; }
  // The parameters every client of this invoker is made from.
  const Json& client_params() const noexcept { return client_params_; }
  // The names of the caller's own tools: only their calls become tool-call items.
  const std::set<std::string>& tool_names() const noexcept { return tool_names_; }

  // A refused change leaves tools, schema and fragment as they were.
  void set_tools(std::vector<schema::LMTool> tools) override;
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema) override;

  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

  // The file namespace, `XAIFileOperations` ("xai_operations.hpp"), made once and bound to
  // this invoker; its operations refuse as the base does until the provider's file
  // operations are added.
  operations::FileOperations& file() override;

 protected:
  XAILMInvoker(const XAILMInvoker& other);

  // ---- request configuration ----
  void _build_config() override;
  Json _format_tool(const vorn_core::Tool& tool) const;
  // Null for a native tool without a tool form (image generation).
  Json _format_native_tool(const schema::NativeTool& tool) const;
  Json _format_response_schema(const schema::ResponseSchema& response_schema) const;

  // ---- messages ----
  Json _format_messages(const std::vector<schema::Message>& messages) override;
  Json _parse_text(const std::string& content, const Json& kwargs) override;
  Json _parse_thinking(const schema::Thinking& content) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;

  // ---- calls ----
  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;
  boost::asio::awaitable<schema::LMOutput> _invoke_image_generation(provider_clients::xai::AsyncClient& client,
                                                                    const Json& messages, const Json& config);
  boost::asio::awaitable<schema::ContextWindow> _get_context_window() override;

  // ---- replies (a response view of the client) ----
  schema::LMOutput _process_standard_output(const Json& result) const;
  void _process_thinkings(const Json& item, schema::LMOutput& output) const;
  void _process_text(const Json& result, schema::LMOutput& output) const;
  void _process_tool_calls(const Json& item, schema::LMOutput& output) const;
  void _process_code_exec_results(const Json& item, schema::LMOutput& output) const;
  void _process_attachments(const Json& result, schema::LMOutput& output) const;
  void _process_citations(const Json& response, schema::LMOutput& output) const;
  void _process_analytics(const Json& response, schema::LMOutput& output) const;

  // ---- streams ----
  boost::asio::awaitable<void> _process_thinking_delta(const Json& chunk, XAIStreamState& state,
                                                       schema::LMOutput& output,
                                                       output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<void> _process_text_delta(const Json& chunk, XAIStreamState& state,
                                                   schema::LMOutput& output,
                                                   output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<void> _process_tool_call_delta(const Json& chunk, XAIStreamState& state,
                                                        schema::LMOutput& output,
                                                        output_transformer::OutputTransformerChain& streamer) const;
  // Switches the stream's block; leaving a tool-call block first moves its gathered calls
  // into the output, in the order they began.
  boost::asio::awaitable<void> _switch_stream_block(std::string_view type_, XAIStreamState& state,
                                                    schema::LMOutput& output,
                                                    output_transformer::OutputTransformerChain& streamer) const;
  void _flush_stream_tool_calls(XAIStreamState& state, schema::LMOutput& output) const;

 private:
  friend class ::vorn_test::XAILMInvokerTestPeer;
  // The file namespace builds a client of its own per operation.
  friend class XAIFileOperations;

  std::unique_ptr<provider_clients::xai::AsyncClient> make_client() const;
  // A garbled reply: the package's invoker runtime error naming the problem.
  [[noreturn]] void raise_garbled(std::string_view problem) const;

  bool image_generation_ = false;
  Json client_params_ = Json::object();
  std::set<std::string> tool_names_;
  std::unique_ptr<XAIFileOperations> xai_file_;  // never copied: a copy makes its own
};

}  // namespace vorn_rizurodez::lm_invoker
