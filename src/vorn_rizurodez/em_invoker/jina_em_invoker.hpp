#pragma once
// Embeds texts, and images for the multimodal models, through Jina's HTTP embeddings
// interface: one request per call holding every content in its "input" list.
//
//   auto invoker = JinaEMInvoker::create({.model_name = "jina-clip-v2"});   // key: JINA_API_KEY
//   auto vectors = co_await invoker->invoke(std::vector<EMContent>{std::string("a caption"), image});
//   // request: {"model": "jina-clip-v2", "input": [{"text": "a caption"}, {"image": "data:image/png;base64,..."}]}
//
// Hyperparameters, then `model_kwargs`, are further top-level fields of the request ("task",
// "dimensions", ...), each replacing an earlier field of the same name. The client, its key,
// base URL and time limit (the retry configuration's) are fixed at construction.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::jina {
class JinaClient;
}

namespace vorn_rizurodez::em_invoker {

// The models that take images; an exact, case-sensitive match of the whole name.
inline const std::set<std::string, std::less<>> MULTIMODAL_MODELS = {"jina-clip-v1", "jina-clip-v2",
                                                                     "jina-embeddings-v4"};

class JinaEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `JINA_API_KEY`.
    std::optional<std::string> api_key;
    std::string base_url = std::string(JINA_DEFAULT_URL);
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<JinaEMInvoker> create(Options options);
  explicit JinaEMInvoker(Options options);
  ~JinaEMInvoker() override;

  const Json& model_kwargs() const { return model_kwargs_; }
  bool is_multimodal() const { return is_multimodal_; }

 protected:
  // Every content becomes its input item here, once per call (an image is encoded once,
  // however many attempts the call makes).
  EMFormattedContent _format_content(std::vector<EMContent> content) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  JinaEMInvoker(std::string api_key, Options& options);

  std::shared_ptr<provider_clients::jina::JinaClient> client_;
  Json model_kwargs_ = Json::object();
  bool is_multimodal_ = false;
};

}  // namespace vorn_rizurodez::em_invoker
