#pragma once
// Embeds texts with an embedding model on the Hugging Face Hub, through Hugging Face
// inference: one feature-extraction request per text, all of a call's texts at once.
//
//   auto invoker = HuggingFaceEMInvoker::create({.model_name = "sentence-transformers/all-MiniLM-L6-v2"});
//   auto vectors = co_await invoker->invoke(std::vector<EMContent>{std::string("a"), std::string("b")});
//   co_await invoker->release_resources();   // closes the client; a later call builds a new one
//
// The token is `api_key`, else `HF_TOKEN`. `model_kwargs` are further client arguments
// ("base_url" of a dedicated endpoint, "timeout", "headers"); "model" and "token" are the
// invoker's own. Each result must be one vector: a flat array, or a 2-D array of one row
// (flattened); any other shape fails the call with ProviderInternalError.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::huggingface {
class AsyncInferenceClient;
}

namespace vorn_rizurodez::em_invoker {

class HuggingFaceEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `HF_TOKEN`.
    std::optional<std::string> api_key;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<HuggingFaceEMInvoker> create(Options options);
  explicit HuggingFaceEMInvoker(Options options);
  ~HuggingFaceEMInvoker() override;

  const Json& model_kwargs() const { return model_kwargs_; }
  // Closes the client. The next call builds a new one from the same arguments.
  boost::asio::awaitable<void> release_resources() override;

 protected:
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  HuggingFaceEMInvoker(std::string token, Options& options);
  std::shared_ptr<provider_clients::huggingface::AsyncInferenceClient> make_client() const;
  // The live client, a new one when the last was closed.
  std::shared_ptr<provider_clients::huggingface::AsyncInferenceClient> live_client();

  Json model_kwargs_ = Json::object();
  Json client_kwargs_ = Json::object();
  std::mutex client_mutex_;
  std::shared_ptr<provider_clients::huggingface::AsyncInferenceClient> client_;
};

}  // namespace vorn_rizurodez::em_invoker
