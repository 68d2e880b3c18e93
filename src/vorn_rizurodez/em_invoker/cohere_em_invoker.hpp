#pragma once
// Embeds texts, and images for the models whose name ends with "v3.0" or "v4.0", through
// Cohere's v2 embed interface: one request per call, always with the invoker's input type.
//
//   auto invoker = CohereEMInvoker::create({.model_name = "embed-english-v4.0", .api_key = key});
//   auto vectors = co_await invoker->invoke(std::vector<EMContent>{std::string("a"), image, url_image});
//
// A call of texts alone sends them as "texts" (with an empty "images"); a call that holds
// an image sends every content as one of the "inputs", in input order (a text as a text
// part, an image as an "image_url" part holding its data URL, or its URL for a URL
// attachment), so each vector comes back in the place of its content.
//
// Without a truncation configuration and without a "truncate" hyperparameter each attempt
// logs the deprecation warning of the provider's automatic truncation.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/schema/cohere.hpp"

namespace provider_clients::cohere {
class CohereClientV2;
}

namespace vorn_rizurodez::em_invoker {

// The model-name suffixes of the models that take images.
inline constexpr std::string_view MULTIMODAL_MODEL_VERSION[] = {"v3.0", "v4.0"};

class CohereEMInvoker : public BaseEMInvoker {
 public:
  using InputType = std::variant<cohere_schema::CohereInputType, std::string>;

  struct Options {
    std::string model_name;
    // Absent: the client reads `COHERE_API_KEY`.
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    InputType input_type = cohere_schema::CohereInputType::SEARCH_DOCUMENT;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<CohereEMInvoker> create(Options options);
  explicit CohereEMInvoker(Options options);
  ~CohereEMInvoker() override;

  // The input type as given; read on every call.
  const InputType& input_type() const { return input_type_; }
  bool is_multimodal() const { return is_multimodal_; }
  // The client's arguments: the caller's `model_kwargs`, "timeout" and, when given, "base_url".
  const Json& client_kwargs() const { return client_kwargs_; }

 protected:
  Json _format_hyperparameters(Json hyperparameters, bool is_list_input) override;
  EMFormattedContent _format_content(std::vector<EMContent> content) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  Json _parse_url_attachment(const schema::AttachmentPtr& content) override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  InputType input_type_;
  Json client_kwargs_ = Json::object();
  std::shared_ptr<provider_clients::cohere::CohereClientV2> client_;
  bool is_multimodal_ = false;
};

}  // namespace vorn_rizurodez::em_invoker
