#pragma once
// An embedding model invoker to interact with vLLM embedding models: one POST to
// "<base_url>/embeddings" per content, each carrying one user message of typed content
// parts (text, images as data URLs or URLs, audio as base64 with its format or by URL),
// all requests of a call at once.
//
//   auto invoker = BaseEMInvoker::create<VLLMEMInvoker>(VLLMEMInvoker::Options{
//       .model_name = "Qwen/Qwen3-VL-Embedding", .base_url = "http://gpu-box:8000/v1", .api_key = key});
//   Vector v = co_await invoker->invoke(std::string("Hi there!"));
//   Vector both = co_await invoker->invoke(std::vector<EMContentItem>{std::string("a cat"), image});  // one vector
//
// A mixed content becomes one message of several parts, embedded whole; with a vector
// fuser the base splits it and fuses the items' vectors instead. When one request fails,
// the call fails with that error after the other requests of the call were cancelled and
// have ended. A reply whose first "data" element holds no list of numbers under
// "embedding" is a ProviderInternalError.
//
// `model_kwargs` are further options of the HTTP client: "max_body_bytes" (a positive
// integer) and "extra_ca_pem" (PEM text of certificates to trust). "base_url", "headers"
// and "timeout" are the invoker's own (RizurodezTypeError); the time limit is the retry
// configuration's.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::vllm {
class VLLMClient;
}

namespace vorn_rizurodez::em_invoker {

class VLLMEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  explicit VLLMEMInvoker(Options options);
  ~VLLMEMInvoker() override;

  // The HTTP client that carries every request of the invoker.
  provider_clients::vllm::VLLMClient& client() const { return *client_; }

 protected:
  EMFormattedContent _format_content(std::vector<EMContent> content) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  Json _parse_url_attachment(const schema::AttachmentPtr& content) override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;
  // One request: the message list of one content, and its vector.
  boost::asio::awaitable<Vector> _invoke_single(Json messages, Json hyperparameters);

 private:
  std::shared_ptr<provider_clients::vllm::VLLMClient> client_;
};

}  // namespace vorn_rizurodez::em_invoker
