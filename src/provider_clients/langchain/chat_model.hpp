#pragma once
// The chat-model interface of LangChain as the LangChain invoker drives it: a model takes a
// list of messages and keyword arguments and answers with one AI message, or streams AI
// chunks; `bind_tools` gives a runnable that offers tools on every call, and
// `with_structured_output` one that answers with a parsed value beside the raw message.
//
//   class MyChatModel : public BaseChatModel {
//    public:
//     Json model_dump() const override { return {{"model", "my-model"}}; }
//     std::string module_name() const override { return "my_package.chat"; }
//     std::string class_name() const override { return "MyChatModel"; }
//    protected:
//     boost::asio::awaitable<BaseMessage> _agenerate(std::vector<BaseMessage> messages, Json kwargs) override;
//   };
//
//   auto model = std::make_shared<MyChatModel>();
//   ChatReply reply = co_await model->ainvoke(messages, {{"temperature", 0.2}});
//   BaseMessage answer = std::get<BaseMessage>(reply);
//   auto with_tools = model->bind_tools({weather});                   // a ChatRunnable
//   auto structured = model->with_structured_output(schema, true);    // replies are StructuredOutput
//   auto chunks = co_await model->astream(messages, {{"stream_usage", true}});
//   while (auto chunk = co_await chunks->next()) total = total ? *total + *chunk : *chunk;
//
// A model implements `_agenerate`, and `_astream` when it can stream (the default streams
// the whole answer as one chunk). The defaults of `bind_tools` and `with_structured_output`
// pass the tools as "tools" (Chat Completions function tools) and the schema as a
// "response_format" of kind "json_schema" in the call's keyword arguments, and read the
// structured value as the JSON text of the answer; a model with other ways overrides them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/langchain/messages.hpp"
#include "provider_clients/langchain/model.hpp"

namespace provider_clients::langchain {

// A tool as LangChain describes it to a model. `func` runs it; the invokers run their own
// tools and keep it only for completeness.
struct Tool {
  std::string name;
  std::string description;
  Json args_schema = Json::object();
  std::function<boost::asio::awaitable<Json>(Json)> func;
};

// {"type": "function", "function": {"name", "description", "parameters"}}.
Json convert_to_openai_tool(const Tool& tool);

// The answer of a structured-output runnable: the parsed value (null when parsing failed),
// the model's own message, and why parsing failed.
struct StructuredOutput {
  Json parsed;
  BaseMessage raw;
  std::optional<std::string> parsing_error;
};

using ChatReply = std::variant<BaseMessage, StructuredOutput>;

// The chunks of one streamed answer, in order; nothing once the answer has ended.
class MessageChunkStream {
 public:
  virtual ~MessageChunkStream() = default;
  virtual boost::asio::awaitable<std::optional<BaseMessage>> next() = 0;
};

// What the invoker calls: a chat model, or a model with tools or an output schema bound.
class ChatRunnable {
 public:
  virtual ~ChatRunnable() = default;
  virtual boost::asio::awaitable<ChatReply> ainvoke(std::vector<BaseMessage> messages, Json kwargs) = 0;
  virtual boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> astream(std::vector<BaseMessage> messages,
                                                                             Json kwargs) = 0;
};

class BaseChatModel : public LangChainModel,
                      public ChatRunnable,
                      public std::enable_shared_from_this<BaseChatModel> {
 public:
  // The answer of `_agenerate`, as a BaseMessage alternative.
  boost::asio::awaitable<ChatReply> ainvoke(std::vector<BaseMessage> messages, Json kwargs) override;
  boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> astream(std::vector<BaseMessage> messages,
                                                                     Json kwargs) override;

  // A runnable over this model (held shared: the model must be owned by a shared_ptr) whose
  // calls carry "tools" = the tools in Chat Completions form, after the call's own
  // keyword arguments.
  virtual std::shared_ptr<ChatRunnable> bind_tools(std::vector<Tool> tools);
  // A runnable whose answers are StructuredOutput: the answer's text parsed as JSON. Calls
  // carry "response_format" {"type": "json_schema", "json_schema": {"name": the schema's
  // "title" or "response_schema", "schema": schema}}. Without `include_raw` a text that is no
  // JSON fails the call with an output-parsing error (a RawProviderError
  // "langchain_core.exceptions.OutputParserException", error_code "OUTPUT_PARSING_FAILURE").
  virtual std::shared_ptr<ChatRunnable> with_structured_output(Json schema, bool include_raw);

 protected:
  virtual boost::asio::awaitable<BaseMessage> _agenerate(std::vector<BaseMessage> messages, Json kwargs) = 0;
  // The default: the whole answer of `_agenerate` as one chunk.
  virtual boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> _astream(std::vector<BaseMessage> messages,
                                                                              Json kwargs);
};

// A stream over chunks already at hand.
class ListChunkStream : public MessageChunkStream {
 public:
  explicit ListChunkStream(std::vector<BaseMessage> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<BaseMessage>> next() override;

 private:
  std::vector<BaseMessage> chunks_;
  std::size_t position_ = 0;
};

// The text of an answer's content: the text itself, or its text blocks joined.
std::string content_text(const Json& content);

}  // namespace provider_clients::langchain
