#pragma once
// Embeds texts through the OpenAI embeddings interface, or any endpoint with the same
// schema (point `base_url` at it). All texts of a call go in one request.
//
//   auto invoker = OpenAIEMInvoker::create({.model_name = "text-embedding-3-small", .api_key = key});
//   Vector one = co_await invoker->invoke(std::string("hello"));
//   auto many = co_await invoker->invoke(std::vector<EMContent>{std::string("a"), std::string("b")});
//
// The client follows the client configuration: a fresh client per provider call (the
// default, ephemeral lifecycle) or one kept client (persistent), rebuilt after
// `release_resources`. Client arguments (`client_kwargs`): the caller's `model_kwargs`
// ("default_headers", "organization", "project"), then "api_key", "base_url", "timeout" (the
// retry configuration's) and "max_retries" 0, which replace entries of the same name.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_rizurodez::client_management {
class PersistentClientMixin;
class ManagedClient;
}  // namespace vorn_rizurodez::client_management

namespace vorn_rizurodez::em_invoker {

class OpenAIEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent: the client reads `OPENAI_API_KEY` at OpenAI's own endpoint.
    std::optional<std::string> api_key;
    std::string base_url = std::string(OPENAI_DEFAULT_URL);
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  static std::shared_ptr<OpenAIEMInvoker> create(Options options);
  explicit OpenAIEMInvoker(Options options);
  ~OpenAIEMInvoker() override;

  // The client's named arguments, fixed at construction; also the client's identity for a
  // client manager.
  const Json& client_kwargs() const { return client_kwargs_; }

  boost::asio::awaitable<void> release_resources() override;

 protected:
  static EMInvokerTraits openai_traits(std::string class_name);
  // For subclasses: only the base part; the subclass then calls `_register_client`.
  OpenAIEMInvoker(schema::ModelId model_id, EMInvokerTraits traits, BaseEMInvoker::Options base);
  // Sets `client_kwargs` and builds the persistent client (through the manager when one is
  // configured); the last step of every constructor.
  void _register_client(Json client_kwargs);

  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
};

}  // namespace vorn_rizurodez::em_invoker
