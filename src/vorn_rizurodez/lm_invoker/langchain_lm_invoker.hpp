#pragma once
// The language-model invoker that drives any chat model of the LangChain interface
// (provider_clients/langchain/chat_model.hpp): one the caller made, or one built from a
// registered class path.
//
//   auto invoker = LangChainLMInvoker::create({.model = my_chat_model, .tools = {weather}});
//   auto loaded = LangChainLMInvoker::create({.model_class_path = "langchain_openai.ChatOpenAI",
//                                             .model_name = "gpt-4o-mini",
//                                             .model_kwargs = Json{{"api_key", key}}});
//   LMOutput output = co_await loaded->invoke("What is 2 + 2?");
//
// The model object is the client: nothing is opened or released. Tools are bound into the
// model (`bind_tools`) and a response schema wraps it (`with_structured_output`, raw reply
// included); every binding starts again from the plain model, so reconfiguring replaces the
// earlier binding. A reconfiguration that would hold tools and a schema together is refused
// before anything changes. A model built from a class path gets the invoker's timeout and no
// retries of its own, on a copy of `model_kwargs` (the caller's map is never written).
//
// Messages go out as LangChain messages: system, human and AI messages whose content is a
// list of text and image blocks, AI messages carrying their tool calls, and one tool message
// per tool result (a user message that mixes tool results with other contents becomes the
// tool messages, then a human message with the other blocks). Streamed calls emit one
// response block of the chunks' text. Usage and the finish reason come from the reply's
// metadata; a reply without usage metadata leaves `token_usage` absent.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

namespace provider_clients::langchain {
class BaseChatModel;
class ChatRunnable;
struct BaseMessage;
struct Tool;
}  // namespace provider_clients::langchain

namespace vorn_rizurodez::lm_invoker {

class LangChainLMInvoker : public BaseLMInvoker {
  class ConstructionKey {
    friend class LangChainLMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    // Wins over the class path when given; used as it is (its own timeout and retries stay).
    std::shared_ptr<provider_clients::langchain::BaseChatModel> model;
    std::optional<std::string> model_class_path;
    std::optional<std::string> model_name;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;                           // ignored with a warning
    std::optional<ContentPolicyArg> content_policy;
  };

  // RizurodezValueError "Either `model` or `model_class_path` with `model_name` must be
  // provided. ..." first when neither is given (empty texts count as absent); the loading and
  // model-name errors of utils/langchain.hpp; "The `response_schema` parameter is not
  // compatible with `tools`. ..." for both together.
  static std::shared_ptr<LangChainLMInvoker> create(Options options);

  struct Prepared;
  // Public for `std::make_shared` only; use `create`.
  LangChainLMInvoker(ConstructionKey, Prepared prepared);
  ~LangChainLMInvoker() override;

  // The chat model as given or loaded, and the object every call goes to.
  const std::shared_ptr<provider_clients::langchain::BaseChatModel>& plain_model() const { return plain_model_; }
  const std::shared_ptr<provider_clients::langchain::ChatRunnable>& model() const { return model_; }

  // Refused, with nothing changed, when tools and a response schema would be held together.
  void set_tools(std::vector<schema::LMTool> tools) override;
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema) override;

  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

  // Reads a chat reply into an output (public for tests of reply shapes).
  schema::LMOutput _process_output(const provider_clients::langchain::BaseMessage& message,
                                   const std::optional<Json>& parsed) const;

 protected:
  LangChainLMInvoker(const LangChainLMInvoker& other) = default;

  void _build_config() override;
  provider_clients::langchain::Tool _format_tool(const vorn_core::Tool& tool) const;

  Json _format_messages(const std::vector<schema::Message>& messages) override;
  Json _parse_text(const std::string& content, const Json& kwargs) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;

  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;

  // The streamed chunks added up into one message, the text passed on as one response block.
  boost::asio::awaitable<provider_clients::langchain::BaseMessage> _invoke_streaming(
      std::vector<provider_clients::langchain::BaseMessage> messages, Json config,
      output_transformer::OutputTransformerChain* streamer);
  // The message's tool calls; text arguments parsed as JSON; an empty id replaced by a new one.
  static std::vector<schema::ToolCall> _extract_tool_calls(const provider_clients::langchain::BaseMessage& message);
  void _process_analytics(const provider_clients::langchain::BaseMessage& message, schema::LMOutput& output) const;

 private:
  std::shared_ptr<provider_clients::langchain::BaseChatModel> plain_model_;
  std::shared_ptr<provider_clients::langchain::ChatRunnable> model_;
};

}  // namespace vorn_rizurodez::lm_invoker
