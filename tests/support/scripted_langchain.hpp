#pragma once
// Models of the LangChain interface whose answers come from a script, recording what they
// were called with, for testing the LangChain invokers and the class-path loading.
//
//   auto model = std::make_shared<ScriptedChatModel>(Json{{"model", "scripted-1"}});
//   model->replies.push_back(AIMessage("Hello"));                 // one answer per call, in order
//   model->stream_scripts.push_back({AIMessage("He"), AIMessage("llo")});   // chunks of one stream
//   model->failures.push_back(std::make_exception_ptr(std::runtime_error("boom")));   // next call fails
//   ... model->calls[0].messages, model->calls[0].kwargs, model->bound_tools ...
//
//   auto embeddings = std::make_shared<ScriptedEmbeddings>(Json{{"model", "embed-1"}});
//   ScopedModelClass registered("scripted_pkg.ScriptedEmbeddings", ScriptedEmbeddings::factory());
//
// A chat call records {messages as JSON, kwargs}; `bind_tools` and `with_structured_output`
// record their arguments and then build the interface's default runnables over this model,
// so the bound tools and schema arrive as "tools" and "response_format" kwargs.

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/langchain/chat_model.hpp"
#include "provider_clients/langchain/embeddings.hpp"
#include "provider_clients/langchain/registry.hpp"

namespace vorn_test {

struct ScriptedModelCall {
  nlohmann::ordered_json messages;
  nlohmann::ordered_json kwargs;
  bool streamed = false;
};

// The settings a scripted model was made with are its model_dump; its class is
// "<module>.<class>" as given.
struct ScriptedModelIdentity {
  std::string module = "scripted_pkg.chat_models.base";
  std::string class_name = "ScriptedChatModel";
};

class ScriptedChatModel : public provider_clients::langchain::BaseChatModel {
 public:
  using Json = nlohmann::ordered_json;
  using BaseMessage = provider_clients::langchain::BaseMessage;

  explicit ScriptedChatModel(Json settings = {{"model", "scripted-1"}}, ScriptedModelIdentity identity = {})
      : settings_(std::move(settings)), identity_(std::move(identity)) {}

  Json model_dump() const override { return settings_; }
  std::string module_name() const override { return identity_.module; }
  std::string class_name() const override { return identity_.class_name; }

  std::shared_ptr<provider_clients::langchain::ChatRunnable> bind_tools(
      std::vector<provider_clients::langchain::Tool> tools) override {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.name);
    bound_tools.push_back(names);
    return BaseChatModel::bind_tools(std::move(tools));
  }
  std::shared_ptr<provider_clients::langchain::ChatRunnable> with_structured_output(Json schema,
                                                                                    bool include_raw) override {
    structured_schemas.push_back(schema);
    include_raw_flags.push_back(include_raw);
    return BaseChatModel::with_structured_output(std::move(schema), include_raw);
  }

  std::deque<BaseMessage> replies;
  std::deque<std::vector<BaseMessage>> stream_scripts;
  std::deque<std::exception_ptr> failures;
  // Fails the stream after this many chunks of the next script (none: never).
  std::optional<std::size_t> fail_stream_after;
  std::vector<ScriptedModelCall> calls;
  std::vector<std::vector<std::string>> bound_tools;
  std::vector<Json> structured_schemas;
  std::vector<bool> include_raw_flags;

 protected:
  boost::asio::awaitable<BaseMessage> _agenerate(std::vector<BaseMessage> messages, Json kwargs) override {
    record(messages, kwargs, false);
    take_failure();
    if (replies.empty()) throw std::logic_error("The scripted chat model has no reply left.");
    BaseMessage reply = replies.front();
    if (replies.size() > 1) replies.pop_front();
    co_return reply;
  }

  boost::asio::awaitable<std::unique_ptr<provider_clients::langchain::MessageChunkStream>> _astream(
      std::vector<BaseMessage> messages, Json kwargs) override {
    record(messages, kwargs, true);
    take_failure();
    if (stream_scripts.empty()) throw std::logic_error("The scripted chat model has no stream left.");
    std::vector<BaseMessage> chunks = stream_scripts.front();
    if (stream_scripts.size() > 1) stream_scripts.pop_front();
    if (fail_stream_after) {
      co_return std::make_unique<FailingStream>(std::move(chunks), *fail_stream_after);
    }
    co_return std::make_unique<provider_clients::langchain::ListChunkStream>(std::move(chunks));
  }

 private:
  class FailingStream : public provider_clients::langchain::MessageChunkStream {
   public:
    FailingStream(std::vector<BaseMessage> chunks, std::size_t fail_after)
        : chunks_(std::move(chunks)), fail_after_(fail_after) {}
    boost::asio::awaitable<std::optional<BaseMessage>> next() override {
      if (position_ == fail_after_) throw std::runtime_error("The stream broke.");
      if (position_ >= chunks_.size()) co_return std::nullopt;
      co_return chunks_[position_++];
    }

   private:
    std::vector<BaseMessage> chunks_;
    std::size_t fail_after_;
    std::size_t position_ = 0;
  };

  void record(const std::vector<BaseMessage>& messages, const Json& kwargs, bool streamed) {
    Json formatted = Json::array();
    for (const auto& message : messages) formatted.push_back(message);
    calls.push_back({std::move(formatted), kwargs, streamed});
  }
  void take_failure() {
    if (failures.empty()) return;
    std::exception_ptr failure = failures.front();
    failures.pop_front();
    if (failure) std::rethrow_exception(failure);
  }

  Json settings_;
  ScriptedModelIdentity identity_;
};

class ScriptedEmbeddings : public provider_clients::langchain::Embeddings {
 public:
  using Json = nlohmann::ordered_json;
  using Vector = provider_clients::langchain::Vector;

  explicit ScriptedEmbeddings(Json settings = {{"model", "embed-1"}}) : settings_(std::move(settings)) {}

  Json model_dump() const override { return settings_; }
  std::string module_name() const override { return "scripted_pkg.embeddings.base"; }
  std::string class_name() const override { return "ScriptedEmbeddings"; }

  // Each text's vector is {its position, its length}, unless a reply is scripted.
  boost::asio::awaitable<std::vector<Vector>> aembed_documents(std::vector<std::string> texts, Json kwargs) override {
    calls.push_back({texts, kwargs});
    if (failure) std::rethrow_exception(failure);
    if (reply) co_return *reply;
    std::vector<Vector> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      vectors.push_back({static_cast<float>(i), static_cast<float>(texts[i].size())});
    }
    co_return vectors;
  }

  // The registry factory: a new object with the load's keyword arguments as its settings.
  static provider_clients::langchain::ModelFactory factory() {
    return [](const Json& kwargs) { return std::make_shared<ScriptedEmbeddings>(kwargs); };
  }

  struct Call {
    std::vector<std::string> texts;
    Json kwargs;
  };
  std::vector<Call> calls;
  std::optional<std::vector<Vector>> reply;
  std::exception_ptr failure;

 private:
  Json settings_;
};

// Registers a class for the lifetime of the object.
class ScopedModelClass {
 public:
  ScopedModelClass(std::string class_path, provider_clients::langchain::ModelFactory factory)
      : class_path_(std::move(class_path)) {
    provider_clients::langchain::register_model_class(class_path_, std::move(factory));
  }
  ~ScopedModelClass() { provider_clients::langchain::unregister_model_class(class_path_); }
  ScopedModelClass(const ScopedModelClass&) = delete;
  ScopedModelClass& operator=(const ScopedModelClass&) = delete;

 private:
  std::string class_path_;
};

}  // namespace vorn_test
