#pragma once
// Embeds contents with Voyage AI models in one of three modes, chosen by the model name:
// "voyage-multimodal..." (texts, images and videos, inline or by URL; a mixed content is
// one input and one vector), "voyage-context..." (texts, each a document of one chunk), and
// standard for every other name (texts).
//
//   auto invoker = VoyageEMInvoker::create({.model_name = "voyage-multimodal-3.5"});   // key: VOYAGE_API_KEY
//   Vector one = co_await invoker->invoke(EMContent(std::vector<EMContentItem>{std::string("a caption"), image}));
//
// Every request carries the model and the input type ("query" by default; none sends none);
// hyperparameters are further fields and may replace both. A true "enable_auto_chunking" is
// refused before any request. The client gets the retry configuration's time limit and never
// retries on its own.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/schema/voyage.hpp"

namespace provider_clients::voyage {
class AsyncVoyageClient;
}

namespace vorn_rizurodez::em_invoker {

class VoyageEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `VOYAGE_API_KEY`.
    std::optional<std::string> api_key;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    // A VoyageInputType value; absent: none is sent.
    std::optional<std::string> input_type = std::string(to_string(voyage_schema::VoyageInputType::QUERY));
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<VoyageEMInvoker> create(Options options);
  explicit VoyageEMInvoker(Options options);
  ~VoyageEMInvoker() override;

  voyage_schema::EmbedMode embed_mode() const { return embed_mode_; }
  const std::optional<std::string>& input_type() const { return input_type_; }
  // The client's arguments: the caller's `model_kwargs`, "timeout" and "max_retries" 0.
  const Json& client_kwargs() const { return client_kwargs_; }

 protected:
  EMFormattedContent _format_content(std::vector<EMContent> content) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  Json _parse_url_attachment(const schema::AttachmentPtr& content) override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  VoyageEMInvoker(std::string api_key, Options& options);

  std::optional<std::string> input_type_;
  Json client_kwargs_ = Json::object();
  std::shared_ptr<provider_clients::voyage::AsyncVoyageClient> client_;
  voyage_schema::EmbedMode embed_mode_ = voyage_schema::EmbedMode::STANDARD;
};

}  // namespace vorn_rizurodez::em_invoker
