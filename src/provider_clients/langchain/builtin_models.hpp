#pragma once
// The built-in model classes of the LangChain interface, over our OpenAI client: a chat
// model on the Chat Completions interface and embeddings on the Embeddings interface of
// OpenAI or any compatible endpoint. Registered as "langchain_openai.ChatOpenAI" and
// "langchain_openai.OpenAIEmbeddings" (registry.hpp), so a user can run the LangChain
// invokers without writing a model.
//
//   auto chat = std::make_shared<ChatOpenAI>(Json{{"model", "gpt-4o-mini"}, {"api_key", key},
//                                                 {"timeout", 30.0}, {"max_retries", 0}, {"temperature", 0.2}});
//   auto embeddings = std::make_shared<OpenAIEmbeddings>(Json{{"model", "text-embedding-3-small"},
//                                                             {"base_url", "http://localhost:8000/v1"}});
//
// Settings: "model" (required; "model_name" is taken as well), "api_key" (absent:
// `OPENAI_API_KEY`, read only for OpenAI's own endpoint), "base_url", "timeout" (seconds),
// "max_retries" (only 0: retries belong to the invoker), "organization", "project",
// "default_headers"; the chat model sends every other entry (temperature, max_tokens, ...)
// with each request, and "model_kwargs" entries likewise. Each call opens its own client
// and closes it when the call (or its stream) ends. Failures are the OpenAI client's raw
// errors ("openai.RateLimitError", ...). std::invalid_argument for settings of the wrong
// kind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/langchain/chat_model.hpp"
#include "provider_clients/langchain/embeddings.hpp"

namespace provider_clients::langchain {

// The client settings the built-in classes share.
struct OpenAIConnection {
  std::string model;
  Json client_kwargs = Json::object();  // "api_key", "base_url", "timeout", "max_retries", ...
  Json request_defaults = Json::object();

  // Reads the settings; std::invalid_argument when "model" is missing or a setting is of the wrong kind.
  static OpenAIConnection from_settings(const Json& settings);
  // The settings as model_dump shows them: the model under "model_name", no key.
  Json dump() const;
};

class ChatOpenAI : public BaseChatModel {
 public:
  explicit ChatOpenAI(const Json& settings);

  Json model_dump() const override { return connection_.dump(); }
  std::string module_name() const override { return "langchain_openai.chat_models.base"; }
  std::string class_name() const override { return "ChatOpenAI"; }

  // The request body of a call: "model", "messages", the defaults, then the call's
  // keyword arguments ("stream_usage" asks for usage in streams and is not sent).
  Json build_request(const std::vector<BaseMessage>& messages, const Json& kwargs) const;

 protected:
  boost::asio::awaitable<BaseMessage> _agenerate(std::vector<BaseMessage> messages, Json kwargs) override;
  boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> _astream(std::vector<BaseMessage> messages,
                                                                      Json kwargs) override;

 private:
  OpenAIConnection connection_;
};

class OpenAIEmbeddings : public Embeddings {
 public:
  explicit OpenAIEmbeddings(const Json& settings);

  Json model_dump() const override { return connection_.dump(); }
  std::string module_name() const override { return "langchain_openai.embeddings.base"; }
  std::string class_name() const override { return "OpenAIEmbeddings"; }

  // One POST /embeddings with every text; vectors in the order of the reply's "index".
  boost::asio::awaitable<std::vector<Vector>> aembed_documents(std::vector<std::string> texts, Json kwargs) override;

 private:
  OpenAIConnection connection_;
};

// The messages in Chat Completions form.
Json to_openai_messages(const std::vector<BaseMessage>& messages);
// A completion's first choice as an AI message (content, tool calls with their arguments
// parsed when they are JSON, usage and finish reason).
BaseMessage ai_message_from_completion(const Json& completion);
// One streamed chunk as an AI chunk.
BaseMessage ai_chunk_from_completion_chunk(const Json& chunk);

// The registry's factories.
std::shared_ptr<LangChainModel> make_chat_openai(const Json& kwargs);
std::shared_ptr<LangChainModel> make_openai_embeddings(const Json& kwargs);

}  // namespace provider_clients::langchain
