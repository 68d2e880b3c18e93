#pragma once
// Embeds texts, images, audio, video and documents with Google embedding models, through
// Google Gen AI (an API key) or Vertex AI (a service account with a project and a location);
// the credential given chooses, once, at construction.
//
//   auto invoker = GoogleEMInvoker::create({.model_name = "gemini-embedding-001", .api_key = key});
//   auto vectors = co_await invoker->invoke(std::vector<EMContent>{std::string("a"), image});
//
// Models whose name begins with "gemini-embedding-2" embed a mixed content (a caption and an
// image, say) whole, as one entry of several parts; with a vector fuser the base splits it
// instead. Every call makes its own client from `client_params`: the caller's
// `model_kwargs`, "http_options" ({"timeout": the retry configuration's time limit in
// milliseconds}, and "base_url" when given), then the credentials' entries. Hyperparameters
// are the embedding configuration ("task_type", "title", "output_dimensionality", ...).

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::google {
class ServiceAccountCredentials;
}

namespace vorn_rizurodez::em_invoker {

// The model-name prefix of the models that embed a mixed content whole.
inline constexpr std::string_view GOOGLE_MULTIMODAL_EMBEDDING_MODEL = "gemini-embedding-2";

class GoogleEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // At most one of the three credentials. None: the client takes `GOOGLE_API_KEY`.
    std::optional<std::string> api_key;
    std::optional<std::string> credentials_path;
    std::optional<Json> credentials_info;
    // Vertex AI: the project (the credentials' own when absent or empty) and the location.
    std::optional<std::string> project_id;
    std::string location = "us-central1";
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
    // The service's address; Google's own when absent.
    std::optional<std::string> base_url;
  };

  static std::shared_ptr<GoogleEMInvoker> create(Options options);
  explicit GoogleEMInvoker(Options options);
  ~GoogleEMInvoker() override;

  // The arguments of every client the invoker makes (the credentials object aside).
  const Json& client_params() const { return client_params_; }

 protected:
  EMFormattedContent _format_content(std::vector<EMContent> content) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  std::string _get_otel_provider_name() const override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  Json client_params_ = Json::object();
  std::shared_ptr<provider_clients::google::ServiceAccountCredentials> credentials_;
};

}  // namespace vorn_rizurodez::em_invoker
