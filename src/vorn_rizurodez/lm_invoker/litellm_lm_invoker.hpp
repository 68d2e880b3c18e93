#pragma once
// The language-model invoker that reaches models through LiteLLM's completion call: a
// LiteLLM model string ("openai/gpt-4o-mini") and the Chat Completions family's requests and
// replies, sent through a completion backend (provider_clients/litellm/completion_backend.hpp).
//
//   auto invoker = LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini",
//                                            .base_url = "http://localhost:4000", .api_key = key});
//   auto custom = LiteLLMLMInvoker::create({.model_id = "anthropic/claude", .backend = my_backend});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
// Without a backend of the caller's, calls go to an OpenAI-compatible gateway (a LiteLLM
// proxy, say) at `base_url`, else at `LITELLM_PROXY_API_BASE`, with `api_key`, else
// `LITELLM_PROXY_API_KEY`. The invoker keeps no client: a `client_config` is ignored with one
// warning and `release_resources` does nothing. Attachments: audio and image inline, image
// and video by URL. Each call is `acompletion(model, messages, stream, **config)`; a
// configuration entry named "model", "messages" or "stream" fails the call
// (RizurodezTypeError). Neither a time limit nor a retry count is handed to the backend: the
// invoker's retry configuration owns both.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace provider_clients::litellm {
class CompletionBackend;
}

namespace vorn_rizurodez::lm_invoker {

class LiteLLMLMInvoker : public OpenAIChatCompletionsLMInvoker {
  class LiteLLMConstructionKey {
    friend class LiteLLMLMInvoker;
    LiteLLMConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_id;  // the LiteLLM model string, passed on as it is
    // Absent: the default gateway backend with `base_url` and `api_key`.
    std::shared_ptr<provider_clients::litellm::CompletionBackend> backend;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    ThinkingInput thinking = false;
    std::optional<ClientConfigArg> client_config;  // ignored with a warning
    std::optional<ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<LiteLLMLMInvoker> create(Options options);
  // Public for `std::make_shared` only; use `create`.
  LiteLLMLMInvoker(LiteLLMConstructionKey, Options options);
  ~LiteLLMLMInvoker() override;

  const std::shared_ptr<provider_clients::litellm::CompletionBackend>& backend() const { return backend_; }

  // Nothing is held: returns at once, any number of times.
  boost::asio::awaitable<void> release_resources() override;
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  LiteLLMLMInvoker(const LiteLLMLMInvoker& other) = default;

  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;

 private:
  static InvokerTraits litellm_traits();

  std::shared_ptr<provider_clients::litellm::CompletionBackend> backend_;
};

}  // namespace vorn_rizurodez::lm_invoker
