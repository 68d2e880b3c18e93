#pragma once
// The embedding invoker for models on AWS Bedrock behind InvokeModel: Cohere Embed, Amazon
// Titan text embeddings and TwelveLabs Marengo (texts, and images for Marengo). The family
// follows from the model name; an application inference profile's ARN stands for the first
// model of the profile.
//
//   auto invoker = BaseEMInvoker::create<BedrockEMInvoker>(BedrockEMInvoker::Options{
//       .model_name = "cohere.embed-english-v3", .access_key_id = key_id, .secret_access_key = secret,
//       .region_name = "eu-west-1"});
//   Vector query = co_await invoker->invoke(std::string("what is a cat?"));   // input_type search_query
//   auto docs = co_await invoker->invoke(std::vector<EMContent>{...});         // input_type search_document
//
// Cohere sends every text of a call in one request; Titan and Marengo one request per
// content, one after another. Every call opens its own runtime client and closes it.
//
// An inference-profile ARN ("arn:aws:bedrock:...:application-inference-profile/...") is
// looked up on the control plane on the first call, asynchronously on the caller's executor
// (never at construction, which would block the caller's thread); the family found is kept,
// a failed lookup is tried again by the next call. Every request still names the ARN itself.
//
// `model_kwargs` are options of the runtime client ("endpoint_url", "connect_timeout",
// "read_timeout", "aws_session_token"); "service_name" and "region_name" in them are
// replaced. `control_plane_kwargs` are the same options for the profile lookup. Without
// key arguments the client takes AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
//
// A reply without its vector (or with one that is no list of numbers) is a
// ProviderInternalError.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pystyle/enumeration.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_core {
class AsyncMutex;
}

namespace vorn_rizurodez::em_invoker {

namespace bedrock {

// The model families, decided from the model name.
VORN_STRING_ENUM(ModelType, (COHERE, "cohere"), (MARENGO, "marengo"), (TITAN, "titan"))

// Model-name prefixes and their families, tried in this order.
inline const std::vector<std::pair<std::string_view, ModelType>>& MODEL_TYPE_PREFIX_MAP() {
  static const std::vector<std::pair<std::string_view, ModelType>> map{
      {"cohere.embed", ModelType::COHERE},
      {"amazon.titan-embed", ModelType::TITAN},
      {"us.twelvelabs.marengo", ModelType::MARENGO}};
  return map;
}
inline constexpr std::string_view RIZURODEZ_PROFILE_PREFIX = "arn:aws:bedrock:";
inline constexpr std::string_view RIZURODEZ_PROFILE_SUBSTRING = "application-inference-profile/";

}  // namespace bedrock

class BedrockEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::string region_name = "us-east-1";
    std::optional<Json> model_kwargs;
    std::optional<Json> control_plane_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  // RizurodezValueError for a model name of no supported family, and for client options
  // the runtime client does not take.
  explicit BedrockEMInvoker(Options options);
  ~BedrockEMInvoker() override;

  // The family; absent while an inference profile has not been looked up yet.
  std::optional<bedrock::ModelType> model_type() const;
  // The runtime client's options: the caller's `model_kwargs` with "service_name" and "region_name".
  const Json& client_kwargs() const { return client_kwargs_; }

  // The family of a model name, or nothing for an inference-profile ARN (looked up later).
  // RizurodezValueError for any other unsupported name.
  static std::optional<bedrock::ModelType> _get_model_type(const std::string& model_name);
  // The family of a model name the profile lookup gave.
  static bedrock::ModelType _model_type_of_resolved_name(const std::string& resolved_name);

 protected:
  Json _format_hyperparameters(Json hyperparameters, bool is_list_input) override;
  Json _parse_text(const std::string& content) override;
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

  // The model of the inference profile `model_name` names: the part after the first "/" of
  // its first model's ARN. RizurodezValueError when there is none.
  boost::asio::awaitable<std::string> _get_rizurodez_profile_model();

 private:
  boost::asio::awaitable<bedrock::ModelType> _resolved_model_type();

  // The family's enumerator, or -1 until a profile lookup has found it (read without the lock).
  std::atomic<int> model_type_code_;
  std::optional<std::string> access_key_id_;
  std::optional<vorn_core::SecretString> secret_access_key_;
  std::string region_name_;
  Json client_kwargs_;
  Json control_plane_kwargs_;
  std::unique_ptr<vorn_core::AsyncMutex> profile_lock_;
};

}  // namespace vorn_rizurodez::em_invoker
